// The page from the keyboard alone, and what it tells assistive technology: the tab strip's
// arrow keys, the tab panel named by its tab, the announced error line, the progress bar's value,
// the focusable log pane and the labelled inputs.
import { describe, expect, it, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { CHECK_B42, INSTALLED, SIGNED_IN, SIGNED_OUT, WAIT, currentLog, logPane, openPage, useChromium } from './harness';

const env = useChromium();

/** The focused element as its kind and name: "link Play", "button Check", "field Password",
 *  "region Log". */
const focused = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLInputElement | null;
    if (!e || e === document.body) return '';
    const kind = e.tagName === 'A' ? 'link' : e.tagName === 'INPUT' ? 'field' : e.getAttribute('role') ?? 'button';
    const name = e.labels?.[0]?.textContent ?? e.getAttribute('aria-label') ?? e.textContent ?? '';
    return `${kind} ${name.trim()}`;
  });

/** Presses Tab until the element named `name` has the focus (within a bound). */
async function tabTo(page: Page, name: string) {
  for (let presses = 0; presses < 40; presses++) {
    if ((await focused(page)) === name) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${JSON.stringify(name)}`);
}

const LOGS = [
  { name: 'game-2026-03-09-150000.log', len: 10, modified_unix: 1_773_068_400 },
  { name: 'launcher.log', len: 30, modified_unix: 1_773_068_500 },
];

describe('the keyboard alone', () => {
  it('signs in, checks, installs and opens a log', async () => {
    const { page, fake, context } = await openPage(env, {
      status: { ok: SIGNED_OUT },
      login: { ok: SIGNED_IN },
      check_update: { ok: { ...CHECK_B42, installed: null } },
      start_update: { ok: null },
      logs_dir: { ok: '/g/logs' },
      list_logs: { ok: LOGS },
      read_log: { ok: 'launcher text\n' },
    });
    await page.getByRole('button', { name: 'Log in' }).waitFor();

    await tabTo(page, 'field User name or e-mail');
    await page.keyboard.type('wren');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('field Password');
    await page.keyboard.type('hunter2');
    await page.keyboard.press('Enter');
    await page.getByText('Signed in as').waitFor();
    expect((await fake.calls('login'))[0].args).toEqual({ ident: 'wren', password: 'hunter2' });

    await tabTo(page, 'button Check');
    await page.keyboard.press('Enter');
    await page.getByText('3 files, 1.5 MB to download').waitFor();

    await fake.answer('status', { ok: { ...SIGNED_IN, updating: true } });
    await tabTo(page, 'button Install');
    await page.keyboard.press('Enter');
    await fake.called('start_update');
    await fake.answer('status', { ok: { ...SIGNED_IN, installed_build: 'b42' } });
    await fake.emit('update://progress', { state: 'ready', build: 'b42' });
    await page.getByText('Installed: b42').waitFor();

    // To the tab strip, along it with the arrows, and into the Logs tab.
    await tabTo(page, 'link Play');
    await page.keyboard.press('ArrowRight');
    expect(await focused(page)).toBe('link Logs');
    await page.keyboard.press('Enter');
    await page.getByRole('tabpanel', { name: 'Logs' }).waitFor();
    await tabTo(page, 'button launcher');
    await page.keyboard.press('Enter');
    await vi.waitFor(async () => expect(await logPane(page).textContent()).toBe('launcher text\n'), WAIT);
    expect(await currentLog(page).textContent()).toBe('launcher');
    await context.close();
  });

  it('moves along the tab links with the arrow keys, Home and End, round at the ends', async () => {
    const { page, fake, context } = await openPage(env, { status: { ok: SIGNED_OUT } });
    await page.getByRole('button', { name: 'Log in' }).waitFor();
    await page.getByRole('link', { name: 'Play' }).focus();
    const seen = [];
    for (const key of ['ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowLeft', 'ArrowDown', 'ArrowUp', 'End', 'Home']) {
      await page.keyboard.press(key);
      seen.push((await focused(page)).replace('link ', ''));
    }
    expect(seen).toEqual(['Logs', 'Settings', 'Play', 'Settings', 'Play', 'Settings', 'Settings', 'Play']);
    // Moving the focus changes no tab; Enter does.
    expect(await page.getByRole('tab', { selected: true }).textContent()).toBe('Play');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.getByRole('tabpanel', { name: 'Settings' }).waitFor();
    expect(await page.evaluate(() => location.hash)).toBe('');
    expect((await fake.calls()).map((c) => c.cmd)).toEqual(['status']);
    await context.close();
  });
});

describe('what assistive technology is told', () => {
  it('each tab controls the panel, which is named by the active tab', async () => {
    const { page, context } = await openPage(env, {
      status: { ok: INSTALLED },
      logs_dir: { ok: '/g/logs' },
      list_logs: { ok: [] },
    });
    await page.getByText('Signed in as').waitFor();
    for (const name of ['Logs', 'Settings', 'Play']) {
      await page.getByRole('link', { name, exact: true }).click();
      const panel = page.getByRole('tabpanel', { name });
      await panel.waitFor();
      const id = await panel.getAttribute('id');
      const controls = await page.getByRole('tab').evaluateAll((tabs) => tabs.map((t) => t.getAttribute('aria-controls')));
      expect(controls).toEqual([id, id, id]);
    }
    await context.close();
  });

  it('announces every error line: the page\'s, the failed update\'s and the Logs panel\'s own', async () => {
    const { page, fake, context } = await openPage(env, {
      status: { ok: INSTALLED },
      check_update: { err: 'network: connection refused' },
      logs_dir: { ok: '/g/logs' },
      list_logs: { err: 'io: permission denied' },
    });
    await page.getByRole('button', { name: 'Check' }).click();
    await vi.waitFor(async () => expect(await page.getByRole('alert').allTextContents()).toEqual(['network: connection refused']), WAIT);
    await fake.emit('update://progress', { state: 'failed', error: 'verification failed: assets/a.bin' });
    await vi.waitFor(
      async () =>
        expect(await page.getByRole('alert').allTextContents()).toEqual([
          'network: connection refused',
          'verification failed: assets/a.bin',
        ]),
      WAIT,
    );
    // A last session that ended with an error is a report with its button, not an error line.
    await fake.emit('game://exited', { code: 3, log: 'game-2026-03-09-140507.log', secs: 4 });
    await page.getByRole('button', { name: 'View log' }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(2);
    await page.getByRole('link', { name: 'Logs' }).click();
    await vi.waitFor(
      async () =>
        expect(await page.getByRole('alert').allTextContents()).toEqual([
          'network: connection refused',
          'io: permission denied',
        ]),
      WAIT,
    );
    await context.close();
  });

  it('the progress bar carries its value, named by its group', async () => {
    const { page, fake, context } = await openPage(env, { status: { ok: INSTALLED } });
    await page.getByText('Signed in as').waitFor();
    const bar = page.getByRole('progressbar', { name: 'Progress' });
    const values = () =>
      bar.evaluate((b) => ['aria-valuemin', 'aria-valuemax', 'aria-valuenow', 'aria-valuetext'].map((a) => b.getAttribute(a)));
    expect(await values()).toEqual(['0', '100', null, 'Ready']);
    await fake.emit('update://progress', { state: 'verifying', done_bytes: 1, total_bytes: 4 });
    await vi.waitFor(async () => expect(await values()).toEqual(['0', '100', '25', 'Verifying\u00a0— 25%']), WAIT);
    await context.close();
  });

  it('the log pane takes the focus and scrolls from the keyboard', async () => {
    const long = Array.from({ length: 400 }, (_, i) => `line ${i}`).join('\n');
    const { page, context } = await openPage(env, {
      status: { ok: INSTALLED },
      logs_dir: { ok: '/g/logs' },
      list_logs: { ok: LOGS },
      read_log: { ok: long },
    });
    await page.getByText('Signed in as').waitFor();
    await page.getByRole('link', { name: 'Logs' }).click();
    const pane = logPane(page);
    await vi.waitFor(async () => expect(await pane.textContent()).toBe(long), WAIT);
    // Scrolled to the end when shown: Home goes to the top, Page Down away from it.
    await vi.waitFor(async () => expect(await pane.evaluate((p) => p.scrollTop)).toBeGreaterThan(0), WAIT);
    await tabTo(page, 'region Log');
    await page.keyboard.press('Home');
    await vi.waitFor(async () => expect(await pane.evaluate((p) => p.scrollTop)).toBe(0), WAIT);
    await page.keyboard.press('PageDown');
    await vi.waitFor(async () => expect(await pane.evaluate((p) => p.scrollTop)).toBeGreaterThan(0), WAIT);
    await context.close();
  });

  it.each([
    ['the log-in form', SIGNED_OUT, null, ['User name or e-mail', 'Password']],
    ['the create-account form', SIGNED_OUT, 'Create an account', ['E-mail', 'User name', 'Password']],
    ['the settings', INSTALLED, 'Settings', ['Account server', 'Content server', 'Install folder']],
  ])('every input of %s has its label', async (_name, status, open, labels) => {
    const { page, context } = await openPage(env, { status: { ok: status } });
    await page.getByRole('button', { name: 'Log in' }).or(page.getByText('Signed in as')).waitFor();
    if (open === 'Settings') await page.getByRole('link', { name: open }).click();
    else if (open) await page.getByRole('button', { name: open }).click();
    await page.getByLabel(labels[0], { exact: true }).waitFor();
    const inputs = page.getByRole('tabpanel').locator('input');
    expect(await inputs.count()).toBe(labels.length);
    for (const [i, label] of labels.entries()) {
      expect(await page.getByLabel(label, { exact: true }).evaluate((e, at) => e === document.querySelectorAll('[role=tabpanel] input')[at], i)).toBe(true);
    }
    await context.close();
  });
});
