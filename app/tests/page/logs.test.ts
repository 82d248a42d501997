// The Logs panel: selection rules, its own error line, the four buttons, refresh after a game.
import { describe, expect, it, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { INSTALLED, WAIT, currentLog, logPane, openPage, useChromium, type Answer } from './harness';

const env = useChromium();

const LAUNCHER = { name: 'launcher.log', len: 2048, modified_unix: 1_773_068_500 };
const NEW_GAME = { name: 'game-2026-03-09-150000.log', len: 1_500_000, modified_unix: 1_773_068_400 };
const OLD_GAME = { name: 'game-2026-03-09-140507.log', len: 999, modified_unix: 0 };

/** Opens the page on the Logs tab with these answers (status and folder given). */
async function openLogs(answers: Record<string, Answer>) {
  const opened = await openPage(env, {
    status: { ok: INSTALLED },
    logs_dir: { ok: '/home/wren/.local/share/kestrelune/logs' },
    read_log: { ok: 'text of the log\n' },
    ...answers,
  });
  await opened.page.getByText('Signed in as').waitFor();
  await opened.page.getByRole('link', { name: 'Logs' }).click();
  await opened.fake.called('list_logs');
  return opened;
}

const BUTTONS = ['Refresh', 'Copy', 'Open folder', 'Delete all'];

/** What the Logs panel shows: the folder line, its error lines, the entries (the current one in
 *  brackets, the empty list's notice with its style), the pane's text and the buttons that are
 *  off. */
async function logsView(page: Page) {
  const panel = page.getByRole('tabpanel');
  const errors = await panel.getByRole('alert').allTextContents();
  const disabled = [];
  for (const name of BUTTONS) {
    if (await panel.getByRole('button', { name, exact: true }).isDisabled()) disabled.push(name);
  }
  return {
    dir: await panel.locator('.dim.mono').textContent(),
    error: errors.length === 0 ? null : errors.join(' | '),
    entries: await panel.getByRole('listitem').evaluateAll((items) =>
      items.map((li) => {
        const b = li.querySelector('button');
        if (!b) return `${li.className.includes('dim') ? 'dim' : 'plain'}: ${li.textContent}`;
        return b.getAttribute('aria-current') === 'true' ? `[${b.textContent}]` : b.textContent;
      }),
    ),
    text: await logPane(page).textContent(),
    disabled,
  };
}

describe('a visit to the Logs tab', () => {
  it.each([
    ['only the launcher log: it is selected', [LAUNCHER], ['[launcher]'], 'launcher.log'],
    [
      'game logs: the newest game log is selected',
      [LAUNCHER, NEW_GAME, OLD_GAME],
      ['launcher', '[2026-03-09-150000]', '2026-03-09-140507'],
      NEW_GAME.name,
    ],
  ])('%s', async (_name, list, entries, read) => {
    const { page, fake, context } = await openLogs({ list_logs: { ok: list } });
    await vi.waitFor(async () => expect((await logsView(page)).text).toBe('text of the log\n'), WAIT);
    expect(await logsView(page)).toEqual({
      dir: '/home/wren/.local/share/kestrelune/logs',
      error: null,
      entries,
      text: 'text of the log\n',
      disabled: [],
    });
    expect(await page.getByTitle('/home/wren/.local/share/kestrelune/logs').textContent()).toBe(
      '/home/wren/.local/share/kestrelune/logs',
    );
    expect((await fake.calls('read_log')).map((c) => c.args)).toContainEqual({ name: read, maxBytes: null });
    // The current entry is drawn as the selected one.
    expect(await currentLog(page).evaluate((b) => b.classList.contains('selected'))).toBe(true);
    await context.close();
  });

  it('an empty folder: the notice, an empty pane, and Copy and Delete all off', async () => {
    const { page, fake, context } = await openLogs({ list_logs: { ok: [] } });
    await page.getByText('No logs yet — press Play.').waitFor();
    expect(await logsView(page)).toMatchObject({
      entries: ['dim: No logs yet — press Play.'],
      text: '',
      disabled: ['Copy', 'Delete all'],
    });
    expect(await fake.calls('read_log')).toEqual([]);
    await context.close();
  });

  it('tooltips give name, size and local time; a zero time leaves nothing after the dot', async () => {
    const { page, context } = await openLogs({ list_logs: { ok: [NEW_GAME, OLD_GAME] } });
    await currentLog(page).waitFor();
    const titles = await page
      .getByRole('listitem')
      .getByRole('button')
      .evaluateAll((bs) => bs.map((b) => b.getAttribute('title')));
    const local = await page.evaluate((t) => new Date(t * 1000).toLocaleString(), NEW_GAME.modified_unix);
    expect(titles).toEqual([
      `game-2026-03-09-150000.log · 1.5 MB · ${local}`,
      'game-2026-03-09-140507.log · 999 B · ',
    ]);
    await context.close();
  });

  it('a failed folder name leaves the folder line empty', async () => {
    const { page, context } = await openLogs({ logs_dir: { err: 'io: no home' }, list_logs: { ok: [LAUNCHER] } });
    await currentLog(page).waitFor();
    expect(await logsView(page)).toMatchObject({ dir: '', error: null });
    await context.close();
  });
});

describe('selection', () => {
  it('a click selects an entry and shows its text, scrolled to the end', async () => {
    const long = Array.from({ length: 400 }, (_, i) => `line ${i}`).join('\n');
    const { page, fake, context } = await openLogs({ list_logs: { ok: [LAUNCHER, NEW_GAME] } });
    await fake.called('read_log');
    await fake.answer('read_log', { ok: long });
    await page.getByRole('button', { name: 'launcher', exact: true }).click();
    await vi.waitFor(async () => expect((await logsView(page)).text).toBe(long), WAIT);
    expect((await logsView(page)).entries).toEqual(['[launcher]', '2026-03-09-150000']);
    expect((await fake.calls('read_log')).at(-1)!.args).toEqual({ name: 'launcher.log', maxBytes: null });
    await vi.waitFor(async () => {
      const [top, client, height] = await logPane(page).evaluate((p) => [p.scrollTop, p.clientHeight, p.scrollHeight]);
      expect(height).toBeGreaterThan(client);
      expect(top + client).toBeGreaterThanOrEqual(height - 1);
    }, WAIT);
    await context.close();
  });

  it('a failed read shows in the panel\'s own line and empties the pane; a good read clears it', async () => {
    const { page, fake, context } = await openLogs({ list_logs: { ok: [LAUNCHER, NEW_GAME] } });
    await vi.waitFor(async () => expect((await logsView(page)).text).toBe('text of the log\n'), WAIT);
    await fake.answer('read_log', { err: 'install: not a log name: launcher.log' });
    await page.getByRole('button', { name: 'launcher', exact: true }).click();
    await vi.waitFor(async () =>
      expect(await logsView(page)).toMatchObject({
        error: 'install: not a log name: launcher.log',
        text: '',
        disabled: ['Copy'],
      }),
      WAIT,
    );
    expect(await page.getByRole('alert').count()).toBe(1);
    await fake.answer('read_log', { ok: 'again\n' });
    await page.getByRole('button', { name: '2026-03-09-150000' }).click();
    await vi.waitFor(async () =>
      expect(await logsView(page)).toMatchObject({ error: null, text: 'again\n' }),
      WAIT,
    );
    await context.close();
  });

  it('a failed listing shows its text and keeps the panel; an empty listing after it keeps the line', async () => {
    const { page, fake, context } = await openLogs({ list_logs: { ok: [LAUNCHER] } });
    await vi.waitFor(async () => expect((await logsView(page)).text).toBe('text of the log\n'), WAIT);
    await fake.answer('list_logs', { err: 'io: permission denied' });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await vi.waitFor(async () =>
      expect(await logsView(page)).toMatchObject({
        error: 'io: permission denied',
        entries: ['[launcher]'],
        text: 'text of the log\n',
      }),
      WAIT,
    );
    await fake.answer('list_logs', { ok: [] });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await fake.called('list_logs', 3);
    await vi.waitFor(async () =>
      expect(await logsView(page)).toMatchObject({
        error: 'io: permission denied',
        entries: ['dim: No logs yet — press Play.'],
        text: '',
      }),
      WAIT,
    );
    await context.close();
  });

  it('a read that ends after another log was chosen does not replace that log\'s text', async () => {
    const { page, fake, context } = await openLogs({ list_logs: { ok: [NEW_GAME, LAUNCHER] } });
    await vi.waitFor(async () => expect((await logsView(page)).text).toBe('text of the log\n'), WAIT);
    await fake.answer('read_log', { hold: true });
    await page.getByRole('button', { name: 'launcher', exact: true }).click();
    await page.getByRole('button', { name: '2026-03-09-150000' }).click();
    await vi.waitFor(async () => expect(await fake.heldCount('read_log')).toBe(2), WAIT);
    await fake.release('read_log', { ok: 'newest game\n' }, true);
    await fake.release('read_log', { ok: 'launcher text\n' });
    await fake.settle();
    expect(await logsView(page)).toMatchObject({
      entries: ['[2026-03-09-150000]', 'launcher'],
      text: 'newest game\n',
    });
    await context.close();
  });

  it('"View log" for a log no longer listed selects the default pick', async () => {
    const { page, fake, context } = await openPage(env, {
      status: { ok: INSTALLED },
      logs_dir: { ok: '/g/logs' },
      list_logs: { ok: [LAUNCHER, NEW_GAME] },
      read_log: { ok: 'x' },
    });
    await page.getByText('Signed in as').waitFor();
    await fake.emit('game://exited', { code: 1, log: OLD_GAME.name, secs: 2 });
    await page.getByRole('button', { name: 'View log' }).click();
    await fake.called('list_logs', 1);
    await vi.waitFor(async () =>
      expect((await logsView(page)).entries).toEqual(['launcher', '[2026-03-09-150000]']),
      WAIT,
    );
    expect(new Set((await fake.calls('read_log')).map((c) => c.args.name))).toEqual(new Set([NEW_GAME.name]));
    // One listing for the visit.
    await fake.settle();
    expect(await fake.calls('list_logs')).toHaveLength(1);
    await context.close();
  });

  it('a game exit while the tab is shown refreshes it and keeps the selection', async () => {
    const { page, fake, context } = await openLogs({ list_logs: { ok: [LAUNCHER, OLD_GAME] } });
    await currentLog(page).waitFor();
    await page.getByRole('button', { name: 'launcher', exact: true }).click();
    await fake.called('read_log', 2);
    await fake.answer('list_logs', { ok: [NEW_GAME, LAUNCHER, OLD_GAME] });
    await fake.emit('game://exited', { code: 0, log: NEW_GAME.name, secs: 3 });
    await fake.called('list_logs', 2);
    await vi.waitFor(async () =>
      expect((await logsView(page)).entries).toEqual(['2026-03-09-150000', '[launcher]', '2026-03-09-140507']),
      WAIT,
    );
    expect((await fake.calls()).map((c) => c.cmd).slice(-3)).toEqual(['status', 'list_logs', 'read_log']);
    await context.close();
  });
});

describe('the buttons', () => {
  it('Delete all leaves the launcher log selected and stays on while it is listed', async () => {
    const { page, fake, context } = await openLogs({
      list_logs: { ok: [NEW_GAME, LAUNCHER, OLD_GAME] },
      clear_logs: { ok: [LAUNCHER] },
    });
    await currentLog(page).waitFor();
    await fake.answer('read_log', { ok: 'launcher text' });
    await page.getByRole('button', { name: 'Delete all' }).click();
    await vi.waitFor(async () =>
      expect(await logsView(page)).toMatchObject({
        entries: ['[launcher]'],
        text: 'launcher text',
        disabled: [],
      }),
      WAIT,
    );
    expect((await fake.calls('clear_logs'))).toHaveLength(1);
    await context.close();
  });

  it('Delete all and Open folder failures show nothing and change nothing', async () => {
    const { page, fake, context, errors } = await openLogs({
      list_logs: { ok: [NEW_GAME, LAUNCHER] },
      clear_logs: { err: 'io: busy' },
      open_logs_dir: { err: 'install: explorer: not found' },
    });
    await vi.waitFor(async () => expect((await logsView(page)).text).toBe('text of the log\n'), WAIT);
    const before = await logsView(page);
    await page.getByRole('button', { name: 'Delete all' }).click();
    await page.getByRole('button', { name: 'Open folder' }).click();
    await fake.called('open_logs_dir');
    await fake.called('clear_logs');
    await fake.settle();
    expect(await logsView(page)).toEqual(before);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('Copy puts the text on the clipboard, and through a text area when the clipboard refuses', async () => {
    const { page, fake, context } = await openLogs({ list_logs: { ok: [LAUNCHER] } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.url });
    await vi.waitFor(async () => expect((await logsView(page)).text).toBe('text of the log\n'), WAIT);
    await page.getByRole('button', { name: 'Copy' }).click();
    await vi.waitFor(async () =>
      expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('text of the log\n'),
      WAIT,
    );
    // Refused clipboard: the copy command runs on a selected, hidden text area that is removed.
    await page.evaluate(() => {
      const w = window as any;
      w.__copied = [];
      navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
      document.execCommand = (cmd: string) => {
        const area = document.activeElement as HTMLTextAreaElement;
        const style = getComputedStyle(area);
        w.__copied.push([cmd, area.tagName, area.value.slice(area.selectionStart, area.selectionEnd), style.position, style.opacity]);
        return true;
      };
    });
    await page.getByRole('button', { name: 'Copy' }).click();
    await vi.waitFor(async () =>
      expect(await page.evaluate(() => (window as any).__copied)).toEqual([
        ['copy', 'TEXTAREA', 'text of the log\n', 'fixed', '0'],
      ]),
      WAIT,
    );
    expect(await page.locator('textarea').count()).toBe(0);
    await context.close();
  });

  it('Open folder asks the native side to open the folder', async () => {
    const { page, fake, context } = await openLogs({ list_logs: { ok: [] }, open_logs_dir: { ok: null } });
    await page.getByRole('button', { name: 'Open folder' }).click();
    await fake.called('open_logs_dir');
    expect((await fake.calls('open_logs_dir'))[0].args).toEqual({});
    await context.close();
  });
});
