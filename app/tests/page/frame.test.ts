// The page frame: document, structure, first status, error line, tabs, title bar, resize strips.
import { readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import {
  BUILD,
  INSTALLED,
  SIGNED_IN,
  SIGNED_OUT,
  openPage,
  WAIT,
  useChromium,
} from './harness';

const env = useChromium();

const walk = (dir: string): string[] =>
  readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
    d.isDirectory() ? walk(join(dir, d.name)) : [relative(BUILD, join(dir, d.name))],
  );

describe('the built files', () => {
  it('are the entry page, icon, version file, script modules, one stylesheet and four fonts', () => {
    const files = walk(BUILD);
    const kinds = files.map((f) => {
      if (['index.html', 'favicon.png', '_app/version.json'].includes(f)) return f;
      if (/^_app\/immutable\/.+\.js$/.test(f)) return 'script';
      if (/^_app\/immutable\/assets\/[^/]+\.css$/.test(f)) return 'stylesheet';
      const font = /^_app\/immutable\/assets\/(ms_sans_serif(?:_bold)?)\.[\w-]+\.(woff2?)$/.exec(f);
      return font ? `${font[1]}.${font[2]}` : `unexpected ${f}`;
    });
    const scripts = kinds.filter((k) => k === 'script').length;
    expect(scripts).toBeGreaterThan(0);
    expect(kinds.filter((k) => k !== 'script').sort()).toEqual([
      '_app/version.json',
      'favicon.png',
      'index.html',
      'ms_sans_serif.woff',
      'ms_sans_serif.woff2',
      'ms_sans_serif_bold.woff',
      'ms_sans_serif_bold.woff2',
      'stylesheet',
    ]);
  });
});

describe('the document', () => {
  it('has its language, character set, icon, viewport and title, and its pixel fonts load', async () => {
    const { page, context } = await openPage(env, { status: { ok: SIGNED_OUT } });
    await page.getByText('Log in', { exact: true }).waitFor();
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      icon: new URL((document.querySelector('link[rel=icon]') as HTMLLinkElement).href).pathname,
      viewport: document.querySelector('meta[name=viewport]')?.getAttribute('content'),
      title: document.title,
    }));
    expect(head).toEqual({
      lang: 'en',
      charset: 'UTF-8',
      icon: '/favicon.png',
      viewport: 'width=device-width, initial-scale=1',
      title: 'Orvo',
    });
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [
        document.fonts.check('11px "Pixelated MS Sans Serif"'),
        document.fonts.check('bold 11px "Pixelated MS Sans Serif"'),
      ];
    });
    expect(fonts).toEqual([true, true]);
    const icon = await page.request.get(`${env.url}/favicon.png`);
    const png = await icon.body();
    // 128 x 128, 8 bits, grey with alpha
    expect([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]]).toEqual([128, 128, 8, 4]);
    await context.close();
  });

  it('opens the same way under "/index.html"', async () => {
    const { page, fake, context } = await openPage(env, { status: { ok: SIGNED_OUT } }, '/index.html');
    await page.getByText('Log in', { exact: true }).waitFor();
    expect((await fake.calls()).map((c) => c.cmd)).toEqual(['status']);
    await context.close();
  });

  it('holds the frame in document order with its classes, roles and aria attributes', async () => {
    const { page, context } = await openPage(env, { status: { ok: SIGNED_IN } });
    await page.getByText('Signed in as').waitFor();
    const shape = await page.evaluate(() => {
      const body = [...document.body.children].filter((e) => e.tagName !== 'SCRIPT');
      const desktop = document.getElementById('desktop')!;
      const win = desktop.children[0];
      const winBody = win.children[1];
      const panel = winBody.children[1];
      // The classes the styles select, without the ones the component framework adds.
      const classes = (e: Element) => [...e.classList].filter((c) => !c.startsWith('svelte-')).join(' ');
      return {
        before: body.slice(0, 6).map((e) => classes(e) || e.id),
        windowKids: [...win.children].map(classes),
        tablist: [winBody.children[0].tagName, winBody.children[0].getAttribute('role')],
        tabs: [...winBody.children[0].children].map((li) => [
          li.getAttribute('role'),
          li.getAttribute('aria-selected'),
          li.querySelector('a')!.getAttribute('href'),
          li.textContent!.trim(),
        ]),
        panel: [classes(panel), panel.getAttribute('role')],
        strips: [...document.querySelectorAll('.resize-edge')].map((e) => e.getAttribute('role')),
      };
    });
    expect(shape).toEqual({
      before: [
        'resize-edge n',
        'resize-edge s',
        'resize-edge w',
        'resize-edge e',
        'resize-edge se',
        'desktop',
      ],
      windowKids: ['title-bar', 'window-body', 'status-bar'],
      tablist: ['MENU', 'tablist'],
      tabs: [
        ['tab', 'true', '#play', 'Play'],
        ['tab', 'false', '#logs', 'Logs'],
        ['tab', 'false', '#settings', 'Settings'],
      ],
      panel: ['window', 'tabpanel'],
      strips: Array(5).fill('presentation'),
    });
    await context.close();
  });
});

describe('start-up', () => {
  it('subscribes to both events, then shows "Starting…" until the first status arrives', async () => {
    const { page, fake, context } = await openPage(env, { status: { hold: true } });
    await fake.called('status');
    const panel = page.getByRole('tabpanel', { name: 'Play' });
    expect(await panel.innerText()).toBe('Starting…');
    expect(await page.locator('.status-bar-field').allTextContents()).toEqual([
      'Ready',
      'Not installed',
      '',
    ]);
    const listened = await page.evaluate(() => Object.keys((window as any).__fake.listeners).sort());
    expect(listened).toEqual(['game://exited', 'update://progress']);
    await fake.release('status', { ok: INSTALLED });
    await page.getByText('Signed in as').waitFor();
    expect(await page.locator('.status-bar-field').allTextContents()).toEqual([
      'Ready',
      'Build b41',
      '',
    ]);
    await context.close();
  });

  it('keeps "Starting…" under the error line when the first status read fails, without retrying', async () => {
    const { page, fake, context } = await openPage(env, {
      status: { err: 'network: connection refused' },
    });
    await page.getByRole('alert').waitFor();
    await fake.settle();
    // The error line, then the content, in the tab panel.
    expect(await page.locator('[role=tabpanel] > p').allTextContents()).toEqual([
      'network: connection refused',
      'Starting…',
    ]);
    // Other tabs show the same until a status exists.
    await page.getByRole('link', { name: 'Settings' }).click();
    expect(await page.getByRole('tabpanel', { name: 'Settings' }).getByText('Starting…').count()).toBe(1);
    await fake.settle();
    expect((await fake.calls()).map((c) => c.cmd)).toEqual(['status']);
    await context.close();
  });
});

describe('tabs', () => {
  it('switch the panel and aria-selected without navigating', async () => {
    const { page, fake, context } = await openPage(env, {
      status: { ok: INSTALLED },
      logs_dir: { ok: '/g/logs' },
      list_logs: { ok: [] },
    });
    await page.getByText('Signed in as').waitFor();
    for (const [name, marker] of [
      ['Logs', 'No logs yet — press Play.'],
      ['Settings', 'Account server'],
      ['Play', 'Signed in as'],
    ] as const) {
      await page.getByRole('link', { name, exact: true }).click();
      await page.getByText(marker).waitFor();
      const selected = await page
        .getByRole('tab')
        .evaluateAll((tabs) => tabs.map((t) => t.getAttribute('aria-selected')));
      expect(selected).toEqual(['Play', 'Logs', 'Settings'].map((t) => String(t === name)));
    }
    expect(await page.evaluate(() => location.hash)).toBe('');
    // Changing tabs reads nothing but what the Logs panel reads itself.
    expect((await fake.calls()).map((c) => c.cmd)).toEqual(['status', 'logs_dir', 'list_logs']);
    await context.close();
  });
});

describe('the error line', () => {
  it('shows a failed command unchanged on every tab and clears at the next command', async () => {
    const { page, fake, context } = await openPage(env, {
      status: { ok: INSTALLED },
      check_update: { err: 'bad object on the CDN: latest.json — the verified pack download was kept' },
      logs_dir: { ok: '/g/logs' },
      list_logs: { ok: [] },
    });
    await page.getByRole('button', { name: 'Check' }).click();
    const line = page.getByRole('alert');
    await line.waitFor();
    const text = 'bad object on the CDN: latest.json — the verified pack download was kept';
    expect(await line.textContent()).toBe(text);
    await page.getByRole('link', { name: 'Settings' }).click();
    expect(await line.textContent()).toBe(text);
    await page.getByRole('link', { name: 'Logs' }).click();
    await fake.called('list_logs');
    expect(await line.textContent()).toBe(text);
    await page.getByRole('link', { name: 'Play' }).click();
    await fake.answer('check_update', { hold: true });
    await page.getByRole('button', { name: 'Check' }).click();
    // Cleared as the command starts, not when it ends.
    await line.waitFor({ state: 'detached' });
    await fake.release('check_update', { ok: { ...{ installed: 'b41', latest: 'b41' }, fetch_entries: 0, fetch_bytes: 0, reuse_entries: 1, reuse_bytes: 5, range_requests: 0 } });
    await page.getByText('Up to date.').waitFor();
    expect(await line.count()).toBe(0);
    await context.close();
  });
});

describe('window operations', () => {
  it('title bar buttons minimise, toggle maximise and close; the bar is the drag region', async () => {
    const { page, fake, context } = await openPage(env, { status: { ok: SIGNED_OUT } });
    await page.getByText('Log in', { exact: true }).waitFor();
    for (const label of ['Minimize', 'Maximize', 'Close']) {
      await page.getByRole('button', { name: label }).click();
    }
    await vi.waitFor(async () =>
      expect(await fake.windowCalls()).toEqual([['minimize'], ['toggleMaximize'], ['close']]),
      WAIT,
    );
    const marks = await page.evaluate(() =>
      [
        document.querySelector('.title-bar'),
        document.querySelector('.title-bar-text'),
        ...document.querySelectorAll('.title-bar-controls button'),
      ].map((e) => [e!.textContent!.trim(), e!.hasAttribute('data-kest-drag-region')]),
    );
    expect(marks).toEqual([
      ['Orvo', true],
      ['Orvo', true],
      ['', false],
      ['', false],
      ['', false],
    ]);
    expect(await fake.calls()).toHaveLength(1);
    await context.close();
  });

  it('a primary press on each resize strip starts a resize drag towards it; others do not', async () => {
    const { page, fake, context } = await openPage(env, { status: { ok: SIGNED_OUT } });
    await page.getByText('Log in', { exact: true }).waitFor();
    const strips = [
      ['n', 380, 1],
      ['s', 380, 558],
      ['w', 1, 280],
      ['e', 758, 280],
      ['se', 754, 554],
    ] as const;
    for (const [, x, y] of strips) {
      await page.mouse.move(x, y);
      await page.mouse.down({ button: 'right' });
      await page.mouse.up({ button: 'right' });
      await page.mouse.down();
      await page.mouse.up();
    }
    await vi.waitFor(async () =>
      expect(await fake.windowCalls()).toEqual(
        ['North', 'South', 'West', 'East', 'SouthEast'].map((d) => ['startResizeDragging', d]),
      ),
      WAIT,
    );
    // The corner strip lies above the east and south strips.
    const cursors = await page.evaluate(() =>
      ['n', 's', 'w', 'e', 'se'].map((c) => getComputedStyle(document.querySelector(`.resize-edge.${c}`)!).cursor),
    );
    expect(cursors).toEqual(['ns-resize', 'ns-resize', 'ew-resize', 'ew-resize', 'nwse-resize']);
    await context.close();
  });

  it('failed window operations show nothing', async () => {
    const { page, fake, context, errors } = await openPage(env, { status: { ok: SIGNED_OUT } });
    await page.getByText('Log in', { exact: true }).waitFor();
    await fake.answer('shell:window|close', { err: 'not allowed' });
    await fake.answer('shell:window|start_resize_dragging', { err: 'no mouse button is held down on the page' });
    await page.getByRole('button', { name: 'Close' }).click();
    await page.mouse.move(380, 1);
    await page.mouse.down();
    await page.mouse.up();
    await vi.waitFor(async () => expect(await fake.windowCalls()).toHaveLength(2), WAIT);
    await fake.settle();
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('the bridge', () => {
  it.each([
    ['an error reply', { raw: '0io: permission denied' }, 'io: permission denied'],
    ['an error text that looks like JSON', { raw: '0{"kind":"io"}' }, '{"kind":"io"}'],
    ['an empty reply', { raw: '' }, 'the shell gave no answer'],
    ['a reply that is not text', { raw: 7 }, 'the shell gave no answer'],
    ['a refused message', { raw: '0the shell got a malformed call' }, 'the shell got a malformed call'],
  ])('shows %s as the native side\'s text, unchanged', async (_name, answer, text) => {
    const { page, context } = await openPage(env, { status: { ok: INSTALLED }, check_update: answer });
    await page.getByRole('button', { name: 'Check' }).click();
    await vi.waitFor(async () => expect(await page.getByRole('alert').textContent()).toBe(text), WAIT);
    await context.close();
  });

  it('delivers an event payload given as JSON text to the page\'s listener', async () => {
    const { page, fake, context } = await openPage(env, { status: { ok: INSTALLED } });
    await page.getByText('Signed in as').waitFor();
    await fake.emit('game://exited', { code: 3, log: 'game-2026-03-09-140507.log', secs: 65 });
    await page.getByText('Last session ended with error code 3 after 1:05.').waitFor();
    // An event of another name reaches no listener of these.
    await fake.emit('update://other', { state: 'failed', error: 'x' });
    await fake.settle();
    expect(await page.getByText('Failed').count()).toBe(0);
    await context.close();
  });
});

