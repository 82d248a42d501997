// The Play panel in the page: its state table row by row, the account form, busy, events.
import { describe, expect, it, vi } from 'vitest';
import type { Page } from 'playwright-core';
import {
  CHECK_B42,
  INSTALLED,
  NB,
  SIGNED_IN,
  SIGNED_OUT,
  openPage,
  WAIT,
  currentLog,
  logPane,
  useChromium,
  type Answer,
} from './harness';

const env = useChromium();

const open = (answers: Record<string, Answer>) => openPage(env, answers);

/** The account form's input with this label. */
const field = (page: Page, label: string) => page.getByLabel(label, { exact: true });

/** What the Play panel shows, as text. */
async function view(page: Page) {
  return page.evaluate(() => {
    const panel = document.querySelector('[role=tabpanel]')!;
    const groups = [...panel.querySelectorAll(':scope > fieldset')];
    const group = (name: string) =>
      groups.find((g) => g.querySelector('legend')!.textContent === name);
    const paras = (g: Element | undefined) =>
      g
        ? [...g.querySelectorAll(':scope > p')].map((p) => {
            const style = [...p.classList].filter((c) => c === 'dim' || c === 'error-text').join(' ');
            return `${style}: ${p.textContent}`;
          })
        : [];
    return {
      groups: groups.map((g) => g.querySelector('legend')!.textContent),
      labels: [...panel.querySelectorAll('label')].map((l) => l.textContent),
      account: group('Account')?.querySelector('.row > span')?.textContent ?? null,
      build: panel.querySelector('.mono')?.textContent ?? null,
      summary: paras(group('Build')),
      progress: paras(group('Progress')),
      bar: (panel.querySelector('.progress-indicator-bar') as HTMLElement | null)?.style.width ?? null,
      buttons: [...panel.querySelectorAll('button')].map(
        (b) => b.textContent!.trim() + (b.disabled ? ' (off)' : ''),
      ),
      actions: [...panel.querySelectorAll('.actions button')].map((b) => b.textContent!.trim()),
      statusBar: [...document.querySelectorAll('.status-bar-field')].map((f) => f.textContent),
    };
  });
}

const downloading = {
  state: 'downloading',
  done_bytes: 750_000,
  total_bytes: 1_500_000,
  bytes_per_sec: 1_500_000,
  eta_secs: 90,
  ranges_done: 1,
  ranges_total: 2,
};

describe('the state table', () => {
  it('not signed in: the form in log-in and create-account mode, nothing else', async () => {
    const { page, context } = await open({ status: { ok: SIGNED_OUT } });
    await page.getByText('Log in', { exact: true }).waitFor();
    expect(await view(page)).toMatchObject({
      groups: ['Account'],
      labels: ['User name or e-mail', 'Password'],
      buttons: ['Log in', 'Create an account'],
      actions: [],
      statusBar: ['Ready', 'Not installed', ''],
    });
    await page.getByRole('button', { name: 'Create an account' }).click();
    expect(await view(page)).toMatchObject({
      labels: ['E-mail', 'User name', 'Password'],
      buttons: ['Create account', 'I have an account'],
    });
    const inputs = await page.locator('form input').evaluateAll((els) =>
      els.map((e) => [e.id, (e as HTMLInputElement).type, (e as HTMLInputElement).required]),
    );
    expect(inputs).toEqual([
      ['email', 'email', true],
      ['ident', 'text', true],
      ['pw', 'password', true],
    ]);
    // Each label is tied to its input.
    await page.getByLabel('User name', { exact: true }).fill('wren');
    expect(await page.locator('#ident').inputValue()).toBe('wren');
    await page.getByLabel('E-mail').fill('wren@example.org');
    expect(await page.locator('#email').inputValue()).toBe('wren@example.org');
    await context.close();
  });

  it('signed in through install, update, play and exit', async () => {
    const { page, fake, context } = await open({
      status: { ok: SIGNED_IN },
      check_update: { ok: { ...CHECK_B42, installed: null, reuse_bytes: 0, range_requests: 1 } },
      start_update: { ok: null },
    });
    await page.getByText('Signed in as').waitFor();

    // Nothing installed, no check yet.
    expect(await view(page)).toEqual({
      groups: ['Account', 'Build', 'Progress'],
      labels: [],
      account: 'Signed in as wren',
      build: 'Installed: none ',
      summary: [],
      progress: [': Ready'],
      bar: '0%',
      buttons: ['Log out', 'Check', 'Install', 'Play (off)'],
      actions: ['Install', 'Play'],
      statusBar: ['Ready', 'Not installed', ''],
    });
    expect(await page.locator('fieldset b').textContent()).toBe('wren');

    // After Check, an update is available.
    await page.getByRole('button', { name: 'Check' }).click();
    await page.getByText('to download in').waitFor();
    expect(await view(page)).toMatchObject({
      build: `Installed: none ${NB}·${NB} Latest: b42`,
      summary: ['dim: 3 files, 1.5 MB to download in 1 request '],
      buttons: ['Log out', 'Check', 'Install', 'Play (off)'],
    });

    // The update runs.
    await fake.answer('status', { ok: { ...SIGNED_IN, updating: true } });
    await page.getByRole('button', { name: 'Install' }).click();
    await fake.called('status', 2);
    await vi.waitFor(async () =>
      expect((await view(page)).buttons).toEqual(['Log out', 'Check (off)', 'Install (off)', 'Play (off)']),
      WAIT,
    );
    expect((await fake.calls()).map((c) => c.cmd)).toEqual([
      'status',
      'check_update',
      'start_update',
      'status',
    ]);
    await fake.emit('update://progress', downloading);
    await vi.waitFor(async () =>
      expect(await view(page)).toMatchObject({
        progress: [`: Downloading${NB}— 50% (1/2 ranges, 1.5 MB/s, ETA 1:30)`],
        bar: '50%',
        statusBar: ['Downloading', '1.5 MB/s', '750 kB / 1.5 MB · ETA 1:30'],
      }),
      WAIT,
    );
    expect(await page.locator('fieldset p > span.dim').textContent()).toBe(
      ' (1/2 ranges, 1.5 MB/s, ETA 1:30)',
    );
    await fake.emit('update://progress', { state: 'verifying', done_bytes: 1, total_bytes: 4 });
    await vi.waitFor(async () =>
      expect(await view(page)).toMatchObject({
        progress: [`: Verifying${NB}— 25%`],
        bar: '25%',
        statusBar: ['Verifying', 'Not installed', '1 B / 4 B'],
      }),
      WAIT,
    );
    await fake.emit('update://progress', { state: 'installing' });
    await vi.waitFor(async () => expect(await view(page)).toMatchObject({ progress: [': Installing'], bar: '0%' }), WAIT);

    // Ended ready: the check is cleared and the status read again.
    await fake.answer('status', { ok: { ...SIGNED_IN, installed_build: 'b42' } });
    await fake.emit('update://progress', { state: 'ready', build: 'b42' });
    await fake.called('status', 3);
    await vi.waitFor(async () =>
      expect(await view(page)).toMatchObject({
        build: 'Installed: b42 ',
        summary: [],
        progress: [': Installed b42'],
        bar: '0%',
        buttons: ['Log out', 'Check', 'Play'],
        statusBar: ['Installed b42', 'Build b42', ''],
      }),
      WAIT,
    );

    // The game runs.
    await fake.answer('launch_game', { ok: 'game-2026-03-09-140507.log' });
    await fake.answer('status', { ok: { ...SIGNED_IN, installed_build: 'b42', game_running: true } });
    await page.getByRole('button', { name: 'Play' }).click();
    await fake.called('status', 4);
    await vi.waitFor(async () =>
      expect(await view(page)).toMatchObject({
        buttons: ['Log out', 'Check', 'Running… (off)'],
        statusBar: ['Installed b42', 'Build b42', 'Game running'],
      }),
      WAIT,
    );

    // The game ended.
    await fake.answer('status', { ok: { ...SIGNED_IN, installed_build: 'b42' } });
    await fake.emit('game://exited', { code: 3, log: 'game-2026-03-09-140507.log', secs: 65 });
    await fake.called('status', 5);
    await vi.waitFor(async () =>
      expect(await view(page)).toMatchObject({
        progress: [': Installed b42', 'error-text: Last session ended with error code 3 after 1:05. View log'],
        buttons: ['Log out', 'Check', 'View log', 'Play'],
      }),
      WAIT,
    );
    await context.close();
  });

  it('after Check with the latest build installed: "Up to date." and no Update button', async () => {
    const { page, context } = await open({
      status: { ok: { ...INSTALLED, installed_build: 'b42' } },
      check_update: { ok: { ...CHECK_B42, installed: 'b42' } },
    });
    await page.getByRole('button', { name: 'Check' }).click();
    await page.getByText('Up to date.').waitFor();
    expect(await view(page)).toMatchObject({
      build: `Installed: b42 ${NB}·${NB} Latest: b42`,
      summary: ['dim: Up to date.'],
      buttons: ['Log out', 'Check', 'Play'],
    });
    await context.close();
  });

  it('a check whose installed build is absent while one is installed still offers Update', async () => {
    const { page, context } = await open({
      status: { ok: INSTALLED },
      check_update: { ok: { ...CHECK_B42, installed: null } },
    });
    await page.getByRole('button', { name: 'Check' }).click();
    await page.getByText('to download in').waitFor();
    expect(await view(page)).toMatchObject({
      summary: [`dim: 3 files, 1.5 MB to download in 2 requests ${NB}·${NB} 2.0 MB reused from this install`],
      actions: ['Update', 'Play'],
    });
    await context.close();
  });

  it('failed: the failure text shows, the check stays and Update is offered once the task ended', async () => {
    const { page, fake, context } = await open({
      status: { ok: INSTALLED },
      check_update: { ok: CHECK_B42 },
      start_update: { ok: null },
    });
    await page.getByRole('button', { name: 'Check' }).click();
    await page.getByText('to download in').waitFor();
    await fake.answer('status', { ok: { ...INSTALLED, updating: true } });
    await page.getByRole('button', { name: 'Update' }).click();
    await fake.called('status', 2);
    await fake.emit('update://progress', downloading);
    // The re-read right after the failure can still say the task runs; the one held after it
    // shows the page in between.
    await fake.answerOnce('status', { ok: { ...INSTALLED, updating: true } });
    await fake.answerOnce('status', { hold: true });
    const error = 'verification failed: assets/a.bin — the download was discarded';
    await fake.emit('update://progress', { state: 'failed', error });
    await fake.called('status', 4);
    expect(await fake.heldCount('status')).toBe(1);
    expect(await view(page)).toMatchObject({
      progress: [': Failed', `error-text: ${error}`],
      bar: '0%',
      buttons: ['Log out', 'Check (off)', 'Update (off)', 'Play (off)'],
    });
    await fake.release('status', { ok: INSTALLED });
    await vi.waitFor(async () =>
      expect(await view(page)).toMatchObject({
        summary: [`dim: 3 files, 1.5 MB to download in 2 requests ${NB}·${NB} 2.0 MB reused from this install`],
        buttons: ['Log out', 'Check', 'Update', 'Play'],
        statusBar: ['Failed', 'Build b41', ''],
      }),
      WAIT,
    );
    await fake.settle();
    expect(await fake.calls('status')).toHaveLength(4);
    // The failure is announced in its own line; the page's error line is not used for it.
    expect(await page.getByRole('alert').allTextContents()).toEqual([error]);
    expect(await page.locator('[role=tabpanel] > p.error-text').count()).toBe(0);
    await context.close();
  });

  it.each([
    [null, 'error-text', 'Last session ended unexpectedly after 0:04. View log'],
    [0, 'dim', 'Last session ended normally after 0:04. View log'],
    [3, 'error-text', 'Last session ended with error code 3 after 0:04. View log'],
  ])('an exit with code %s shows in the %s style', async (code, cls, text) => {
    const { page, fake, context } = await open({ status: { ok: INSTALLED } });
    await page.getByText('Signed in as').waitFor();
    await fake.emit('game://exited', { code, log: 'game-2026-03-09-140507.log', secs: 4 });
    await page.getByRole('button', { name: 'View log' }).waitFor();
    expect((await view(page)).progress[1]).toBe(`${cls}: ${text}`);
    await context.close();
  });

  it('Play clears the last-session line at once; a failed launch leaves it cleared', async () => {
    const { page, fake, context } = await open({
      status: { ok: INSTALLED },
      launch_game: { hold: true },
    });
    await page.getByText('Signed in as').waitFor();
    await fake.emit('game://exited', { code: 0, log: 'game-2026-03-09-140507.log', secs: 4 });
    await page.getByRole('button', { name: 'View log' }).waitFor();
    await page.getByRole('button', { name: 'Play' }).click();
    await fake.called('launch_game');
    expect((await view(page)).progress).toEqual([': Ready']);
    await fake.release('launch_game', { err: 'install: no game.kesp in the install' });
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('install: no game.kesp in the install');
    expect((await view(page)).progress).toEqual([': Ready']);
    // No status read after a failed launch.
    expect((await fake.calls()).map((c) => c.cmd)).toEqual(['status', 'status', 'launch_game']);
    await context.close();
  });

  it('"View log" opens the Logs tab on that run\'s log', async () => {
    const logs = [
      { name: 'game-2026-03-09-150000.log', len: 10, modified_unix: 1_773_068_400 },
      { name: 'game-2026-03-09-140507.log', len: 20, modified_unix: 1_773_065_107 },
      { name: 'launcher.log', len: 30, modified_unix: 1_773_068_500 },
    ];
    const { page, fake, context } = await open({
      status: { ok: INSTALLED },
      logs_dir: { hold: true },
      list_logs: { ok: logs },
      read_log: { ok: 'banner\nexited\n' },
    });
    await page.getByText('Signed in as').waitFor();
    await fake.emit('game://exited', { code: 3, log: 'game-2026-03-09-140507.log', secs: 4 });
    await page.getByRole('button', { name: 'View log' }).click();
    // The log is listed and shown without waiting for the folder's name.
    await currentLog(page).waitFor();
    expect(await currentLog(page).textContent()).toBe('2026-03-09-140507');
    expect(await page.getByRole('tab', { selected: true }).textContent()).toBe('Logs');
    await vi.waitFor(async () => expect(await logPane(page).textContent()).toBe('banner\nexited\n'), WAIT);
    expect(await fake.heldCount('logs_dir')).toBe(1);
    await fake.release('logs_dir', { ok: '/g/logs' });
    await page.getByText('/g/logs').waitFor();
    // One listing and one read, of that log.
    await fake.settle();
    expect((await fake.calls('list_logs')).length).toBe(1);
    expect(await currentLog(page).textContent()).toBe('2026-03-09-140507');
    expect((await fake.calls('read_log')).map((c) => c.args.name)).toEqual(['game-2026-03-09-140507.log']);
    await context.close();
  });
});

describe('the account form', () => {
  it('logs in with the name and password; the returned status replaces the page\'s', async () => {
    const { page, fake, context } = await open({
      status: { ok: SIGNED_OUT },
      login: { ok: INSTALLED },
    });
    await field(page, 'User name or e-mail').fill('wren@example.org');
    await field(page, 'Password').fill('hunter2');
    await field(page, 'Password').press('Enter');
    await page.getByText('Signed in as').waitFor();
    expect(await fake.calls()).toEqual([
      { cmd: 'status', args: {} },
      { cmd: 'login', args: { ident: 'wren@example.org', password: 'hunter2' } },
    ]);
    await context.close();
  });

  it('creates an account with e-mail, the name field as user name, and password', async () => {
    const { page, fake, context } = await open({
      status: { ok: SIGNED_OUT },
      register: { ok: SIGNED_IN },
    });
    await page.getByRole('button', { name: 'Create an account' }).click();
    await field(page, 'E-mail').fill('wren@example.org');
    await field(page, 'User name').fill('wren');
    await field(page, 'Password').fill('hunter2');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByText('Signed in as').waitFor();
    expect((await fake.calls('register'))[0].args).toEqual({
      email: 'wren@example.org',
      username: 'wren',
      password: 'hunter2',
    });
    await context.close();
  });

  it('a failed log-in keeps the name and the mode, empties the password and shows the error', async () => {
    const { page, fake, context } = await open({
      status: { ok: SIGNED_OUT },
      register: { err: 'the API said no: 409 user name taken' },
    });
    await page.getByRole('button', { name: 'Create an account' }).click();
    await field(page, 'E-mail').fill('wren@example.org');
    await field(page, 'User name').fill('wren');
    await field(page, 'Password').fill('hunter2');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('the API said no: 409 user name taken');
    expect([
      await field(page, 'E-mail').inputValue(),
      await field(page, 'User name').inputValue(),
      await field(page, 'Password').inputValue(),
    ]).toEqual(['wren@example.org', 'wren', '']);
    expect((await view(page)).buttons).toEqual(['Create account', 'I have an account']);
    expect((await fake.calls()).map((c) => c.cmd)).toEqual(['status', 'register']);
    await context.close();
  });

  it.each([
    ['log-in mode, empty name', false, { 'User name or e-mail': '', Password: 'hunter2' }],
    ['log-in mode, empty password', false, { 'User name or e-mail': 'wren', Password: '' }],
    ['create-account mode, empty e-mail', true, { 'E-mail': '', 'User name': 'wren', Password: 'hunter2' }],
    ['create-account mode, invalid e-mail', true, { 'E-mail': 'wren-at-example', 'User name': 'wren', Password: 'x' }],
  ])('the browser\'s form check stops a submit: %s', async (_name, register, fields) => {
    const { page, fake, context } = await open({
      status: { ok: SIGNED_OUT },
      login: { ok: SIGNED_IN },
      register: { ok: SIGNED_IN },
    });
    await page.getByText('Log in', { exact: true }).waitFor();
    if (register) await page.getByRole('button', { name: 'Create an account' }).click();
    for (const [label, value] of Object.entries(fields)) await field(page, label).fill(value);
    await page.getByRole('button', { name: register ? 'Create account' : 'Log in', exact: true }).click();
    await field(page, 'Password').press('Enter');
    await fake.settle();
    expect((await fake.calls()).map((c) => c.cmd)).toEqual(['status']);
    expect(await field(page, 'Password').inputValue()).toBe(fields.Password);
    await context.close();
  });

  it('Log out reads the status again even when the log-out fails', async () => {
    const { page, fake, context } = await open({
      status: { ok: INSTALLED },
      logout: { err: 'network: timed out' },
    });
    await page.getByText('Signed in as').waitFor();
    await fake.answer('status', { ok: { ...SIGNED_OUT, installed_build: 'b41' } });
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.getByText('Log in', { exact: true }).waitFor();
    expect((await fake.calls()).map((c) => c.cmd)).toEqual(['status', 'logout', 'status']);
    expect(await page.getByRole('alert').textContent()).toBe('network: timed out');
    expect((await view(page)).statusBar).toEqual(['Ready', 'Build b41', '']);
    await context.close();
  });
});

describe('busy', () => {
  it('disables the Play and Settings command buttons and nothing else', async () => {
    const { page, fake, context } = await open({
      status: { ok: INSTALLED },
      check_update: { hold: true },
      logs_dir: { ok: '/g/logs' },
      list_logs: { ok: [{ name: 'launcher.log', len: 1, modified_unix: 0 }] },
      read_log: { ok: 'x' },
    });
    await page.getByText('Signed in as').waitFor();
    await fake.emit('game://exited', { code: 0, log: 'game-2026-03-09-140507.log', secs: 4 });
    await page.getByRole('button', { name: 'View log' }).waitFor();
    expect((await view(page)).buttons).toEqual(['Log out', 'Check', 'View log', 'Play']);
    await page.getByRole('button', { name: 'Check' }).click();
    await fake.called('check_update');
    expect((await view(page)).buttons).toEqual([
      'Log out (off)',
      'Check (off)',
      'View log',
      'Play (off)',
    ]);
    // Tabs stay usable; Settings' Save is off; the Logs panel's buttons are not.
    await page.getByRole('link', { name: 'Settings' }).click();
    expect(await page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await page.getByRole('link', { name: 'Logs' }).click();
    await currentLog(page).waitFor();
    await vi.waitFor(async () => expect(await logPane(page).textContent()).toBe('x'), WAIT);
    const logButtons = await page
      .locator('[role=tabpanel] button')
      .evaluateAll((bs) => bs.map((b) => [b.textContent!.trim(), (b as HTMLButtonElement).disabled]));
    expect(logButtons).toEqual([
      ['Refresh', false],
      ['Copy', false],
      ['Open folder', false],
      ['Delete all', false],
      ['launcher', false],
    ]);
    await page.getByRole('link', { name: 'Play' }).click();
    await fake.release('check_update', { ok: CHECK_B42 });
    await vi.waitFor(async () =>
      expect((await view(page)).buttons).toEqual(['Log out', 'Check', 'View log', 'Update', 'Play']),
      WAIT,
    );
    await context.close();
  });

  it('disables the submit button but not the mode toggle while a log-in is in flight', async () => {
    const { page, fake, context } = await open({ status: { ok: SIGNED_OUT }, login: { hold: true } });
    await field(page, 'User name or e-mail').fill('wren');
    await field(page, 'Password').fill('pw');
    await page.getByRole('button', { name: 'Log in' }).click();
    await fake.called('login');
    expect((await view(page)).buttons).toEqual(['Log in (off)', 'Create an account']);
    await fake.release('login', { err: 'the API said no: 401 wrong password' });
    await vi.waitFor(async () =>
      expect((await view(page)).buttons).toEqual(['Log in', 'Create an account']),
      WAIT,
    );
    await context.close();
  });
});

describe('progress events', () => {
  it.each([
    ['ready', { state: 'ready', build: 'b42' }, ['Log out', 'Check', 'Play']],
    ['failed', { state: 'failed', error: 'network: refused' }, ['Log out', 'Check', 'Play']],
  ])('after %s, a status that still says updating is read again until it does not', async (_name, last, after) => {
    const { page, fake, context } = await open({ status: { ok: { ...INSTALLED, updating: true } } });
    await page.getByText('Signed in as').waitFor();
    expect((await view(page)).buttons).toEqual(['Log out', 'Check (off)', 'Play (off)']);
    // The status answers `updating` true once more after the last value, then no more.
    await fake.answerOnce('status', { ok: { ...INSTALLED, updating: true } });
    await fake.answer('status', { ok: INSTALLED });
    await fake.emit('update://progress', last);
    await vi.waitFor(async () => expect((await view(page)).buttons).toEqual(after), WAIT);
    await fake.settle();
    expect(await fake.calls('status')).toHaveLength(3);
    await context.close();
  });

  it('reads for two minutes while the status says updating, then stops; a later terminal value reads again', async () => {
    const busy = { ...INSTALLED, updating: true };
    const { page, fake, context } = await openPage(env, { status: { ok: busy } }, '/', { clock: true });
    await page.getByText('Signed in as').waitFor();
    // From here on the page's timers fire only when the test moves its clock on, so the count
    // read after the terminal value is the reads it made, not those of a busy machine's delay.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await fake.emit('update://progress', { state: 'ready', build: 'b41' });
    await fake.called('status', 2);
    // On the page's clock: the reads still go on after a minute, and end at two.
    await page.clock.runFor(60_000);
    const minute = (await fake.calls('status')).length;
    await page.clock.runFor(60_000);
    const reads = (await fake.calls('status')).length;
    expect(reads).toBeGreaterThan(minute);
    await page.clock.runFor(600_000);
    expect(await fake.calls('status')).toHaveLength(reads);
    expect((await view(page)).buttons).toEqual(['Log out', 'Check (off)', 'Play (off)']);
    // The next terminal value reads afresh, and the page is usable once the status says so.
    await fake.answer('status', { ok: INSTALLED });
    await fake.emit('update://progress', { state: 'up_to_date', build: 'b41' });
    await vi.waitFor(async () => expect((await view(page)).buttons).toEqual(['Log out', 'Check', 'Play']), WAIT);
    expect(await fake.calls('status')).toHaveLength(reads + 1);
    await context.close();
  });

  it('update the status bar on any tab and re-read the status on a terminal value', async () => {
    const { page, fake, context } = await open({
      status: { ok: INSTALLED },
      logs_dir: { ok: '/g/logs' },
      list_logs: { ok: [] },
    });
    await page.getByText('Signed in as').waitFor();
    await page.getByRole('link', { name: 'Logs' }).click();
    await page.getByText('No logs yet — press Play.').waitFor();
    await fake.emit('update://progress', { state: 'fetching_binary', done_bytes: 5, total_bytes: 10, bytes_per_sec: 2_500_000 });
    await vi.waitFor(async () => expect((await view(page)).statusBar).toEqual(['Downloading game', '2.5 MB/s', '']), WAIT);
    expect(await fake.calls('status')).toHaveLength(1);
    await fake.answer('status', { ok: { ...INSTALLED, installed_build: 'b42' } });
    await fake.emit('update://progress', { state: 'up_to_date', build: 'b42' });
    await fake.called('status', 2);
    await vi.waitFor(async () =>
      expect((await view(page)).statusBar).toEqual(['Up to date', 'Build b42', '']),
      WAIT,
    );
    await page.getByRole('link', { name: 'Settings' }).click();
    await fake.emit('update://progress', { state: 'failed', error: 'network: refused' });
    await fake.called('status', 3);
    expect((await view(page)).statusBar[0]).toBe('Failed');
    // A failed re-read is not shown.
    await fake.answer('status', { err: 'io: gone' });
    await fake.emit('update://progress', { state: 'ready', build: 'b43' });
    await fake.called('status', 4);
    await fake.settle();
    expect(await page.getByRole('alert').count()).toBe(0);
    await context.close();
  });
});
