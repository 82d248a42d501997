// Runs the built page in Debian's Chromium with the shell's own bridge script over a fake of
// the native side. The fake records every command and window operation, answers commands from
// a script the test sets (a value, an error text, or held until the test releases it) and lets
// the test emit events as the shell delivers them.
import { createServer, type Server } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect, vi } from 'vitest';

export const BUILD = resolve(import.meta.dirname, '../../build');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
};

/** Serves a built page (the launcher's by default) on a free loopback port; "/" is the entry
 *  page. */
export async function serveBuild(
  root = BUILD,
): Promise<{ url: string; served: string[]; close(): Promise<void> }> {
  const served: string[] = [];
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    served.push(path);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root)) return void res.writeHead(403).end();
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const addr = server.address();
  if (!addr || typeof addr === 'string') throw new Error('no port');
  return {
    url: `http://127.0.0.1:${addr.port}`,
    served,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

// Playwright starts Chromium with a new empty profile folder of its own each time.
export async function launchBrowser(): Promise<{ browser: Browser; close(): Promise<void> }> {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    browser,
    close: async () => {
      await browser.close();
    },
  };
}

/** One scripted answer: a value, an error text, held until released, or the native side's raw
 *  reply (what the shell's reply carries). */
export type Answer = { ok: unknown } | { err: unknown } | { hold: true } | { raw: unknown };
export type Call = { cmd: string; args: Record<string, unknown> };

/** The script the shell injects into every page it loads, as the shell's source holds it. */
export const BRIDGE_SCRIPT = (() => {
  const source = readFileSync(resolve(import.meta.dirname, '../../../shell/src/gtk/bridge_script.cpp'), 'utf8');
  const script = /R"JS\(([\s\S]*?)\)JS"/.exec(source);
  if (!script) throw new Error('no bridge script in the shell source');
  return script[1];
})();

/** Polls an assertion until it holds: the page answers asynchronously. */
export const WAIT = { timeout: 30_000, interval: 20 };

// Runs in the page before any of its scripts, before the bridge script: the native side of the
// bridge, as `webkit.messageHandlers.kest`. It takes each message as the shell does (a JSON
// text of the command and its arguments) and answers as the shell does: "1" and the result's
// JSON, or "0" and the error text. The launcher's commands are recorded and answered from a
// script the test sets; the shell's own event and window commands are kept as the shell keeps
// them.
function installFake(initial: Record<string, Answer>) {
  type Pending = { cmd: string; resolve(v: unknown): void; reject(e: unknown): void };
  const fake = {
    calls: [] as { cmd: string; args: unknown }[],
    windowCalls: [] as unknown[][],
    answers: { ...initial } as Record<string, Answer>,
    once: {} as Record<string, Answer[]>,
    pending: [] as Pending[],
    listeners: {} as Record<string, number[]>,
    unlistened: [] as string[],
    nextListener: 1,
  };
  const ok = (value: unknown) => '1' + JSON.stringify(value ?? null);
  const err = (text: unknown) => '0' + String(text);
  const settle = (a: Answer): Promise<unknown> => {
    if ('hold' in a) throw new Error('not a settled answer');
    if ('raw' in a) return Promise.resolve(a.raw);
    return Promise.resolve('err' in a ? err(a.err) : ok(a.ok));
  };
  const shell = (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    if (cmd === 'shell:event|listen') {
      // The listener exists from the reply on; a held reply is made when released.
      const made = () => {
        const id = fake.nextListener++;
        (fake.listeners[args.event as string] ??= []).push(id);
        return ok(id);
      };
      const a = fake.once[cmd]?.shift() ?? fake.answers[cmd];
      if (a && 'hold' in a) {
        return new Promise((done) => fake.pending.push({ cmd, resolve: () => done(made()), reject: (e) => done(err(e)) }));
      }
      return Promise.resolve(made());
    }
    if (cmd === 'shell:event|unlisten') {
      const ids = fake.listeners[args.event as string] ?? [];
      fake.listeners[args.event as string] = ids.filter((id) => id !== args.id);
      fake.unlistened.push(args.event as string);
      return Promise.resolve(ok(null));
    }
    const op = /^shell:window\|(\w+)$/.exec(cmd);
    if (!op) return Promise.resolve(err(`shell command ${cmd} not found`));
    fake.windowCalls.push([op[1].replace(/_(\w)/g, (_, c: string) => c.toUpperCase()), ...Object.values(args)]);
    return settle(fake.answers[cmd] ?? { ok: null });
  };
  (window as unknown as { __fake: typeof fake }).__fake = fake;
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      kest: {
        postMessage(message: string): Promise<unknown> {
          const { cmd, args } = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
          if (cmd.startsWith('shell:')) return shell(cmd, args);
          fake.calls.push({ cmd, args });
          const a = fake.once[cmd]?.shift() ?? fake.answers[cmd];
          if (!a) return Promise.resolve(err(`command ${cmd} not found`));
          if ('hold' in a) {
            return new Promise((done) =>
              fake.pending.push({ cmd, resolve: (v) => done(ok(v)), reject: (e) => done(err(e)) }),
            );
          }
          return settle(a);
        },
      },
    },
  };
}

/** The page under test and its fake shell, driven from the test. */
export class Fake {
  constructor(readonly page: Page) {}

  /** Every later call of `cmd` gets this answer. */
  async answer(cmd: string, a: Answer) {
    await this.page.evaluate(([c, x]) => ((window as any).__fake.answers[c as string] = x), [cmd, a] as const);
  }

  /** The next call of `cmd` gets this answer, before the standing one. */
  async answerOnce(cmd: string, a: Answer) {
    await this.page.evaluate(
      ([c, x]) => ((window as any).__fake.once[c as string] ??= []).push(x),
      [cmd, a] as const,
    );
  }

  /** Settles the oldest (or the newest) held call of `cmd`. */
  async release(cmd: string, a: { ok: unknown } | { err: unknown }, newest = false) {
    await vi.waitFor(async () => expect(await this.heldCount(cmd)).toBeGreaterThan(0), WAIT);
    await this.page.evaluate(
      ([c, x, last]) => {
        const f = (window as any).__fake;
        const match = (p: { cmd: string }) => p.cmd === c;
        const i = last ? f.pending.findLastIndex(match) : f.pending.findIndex(match);
        const [p] = f.pending.splice(i, 1);
        if ('err' in (x as object)) p.reject((x as { err: unknown }).err);
        else p.resolve((x as { ok: unknown }).ok);
      },
      [cmd, a, newest] as const,
    );
  }

  async heldCount(cmd: string): Promise<number> {
    return this.page.evaluate(
      (c) => (window as any).__fake.pending.filter((p: { cmd: string }) => p.cmd === c).length,
      cmd,
    );
  }

  /** Sends an event as the shell does: its name and its payload's JSON text. */
  async emit(event: string, payload: unknown) {
    await this.page.evaluate(
      ([e, p]) => (window as any).__KEST_DELIVER__(e, p),
      [event, JSON.stringify(payload)] as const,
    );
  }

  async calls(cmd?: string): Promise<Call[]> {
    const all: Call[] = await this.page.evaluate(() => (window as any).__fake.calls);
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  /** The live listeners' count of each event, and the events unlistened, in order. */
  async subscriptions(): Promise<{ live: Record<string, number>; unlistened: string[] }> {
    return this.page.evaluate(() => {
      const f = (window as any).__fake;
      const live = Object.fromEntries(
        Object.entries(f.listeners as Record<string, number[]>)
          .filter(([, ids]) => ids.length > 0)
          .map(([event, ids]) => [event, ids.length]),
      );
      return { live, unlistened: f.unlistened };
    });
  }

  async windowCalls(): Promise<unknown[][]> {
    return this.page.evaluate(() => (window as any).__fake.windowCalls);
  }

  /** Waits until `cmd` has been called `n` times in all. */
  async called(cmd: string, n = 1) {
    await vi.waitFor(async () => expect((await this.calls(cmd)).length).toBe(n), WAIT);
  }

  /** Lets the page run its pending reactions: one task and one frame. */
  async settle() {
    await this.page.evaluate(
      () => new Promise((r) => setTimeout(() => requestAnimationFrame(() => setTimeout(r, 0)), 0)),
    );
  }
}

/** A browser and a server of the built page for the tests of one file. */
export interface Chromium {
  browser: Browser;
  url: string;
}

/** The launcher page's component mounted on its own (tests/page/mount), built into a temporary
 *  folder: a page that the test can unmount. Returns the folder and its removal. */
async function buildMounted(): Promise<{ root: string; remove(): void }> {
  const { build } = await import('vite');
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  const root = mkdtempSync(join(tmpdir(), 'kest-page-mounted-'));
  await build({
    configFile: false,
    root: resolve(import.meta.dirname, 'mount'),
    logLevel: 'warn',
    plugins: [svelte({ configFile: false })],
    // The stylesheet's minifier refuses a media query of the Windows-98 stylesheet (see
    // vite.config.js); this page is only tested, so it is not minified.
    build: { outDir: root, emptyOutDir: true, cssMinify: false },
  });
  return { root, remove: () => rmSync(root, { recursive: true, force: true }) };
}

/** Starts the server and the browser before the file's tests and stops them after. With
 *  `mounted`, the server serves the page component mounted on its own, which the test can
 *  unmount through `window.__unmount()`. */
export function useChromium({ mounted = false } = {}): Chromium {
  const env = {} as Chromium;
  let closeBrowser: (() => Promise<void>) | undefined;
  let server: Awaited<ReturnType<typeof serveBuild>> | undefined;
  let built: Awaited<ReturnType<typeof buildMounted>> | undefined;
  beforeAll(async () => {
    if (mounted) built = await buildMounted();
    server = await serveBuild(built?.root);
    env.url = server.url;
    const launched = await launchBrowser();
    env.browser = launched.browser;
    closeBrowser = launched.close;
  });
  afterAll(async () => {
    await closeBrowser?.();
    await server?.close();
    built?.remove();
  });
  return env;
}

/** Opens the page in a fresh browser context (the window's size) with the fake's answers. With
 *  `clock`, the page's timers run on Playwright's clock, which the test moves on. */
export async function openPage(
  env: Chromium,
  answers: Record<string, Answer>,
  path = '/',
  { clock = false } = {},
): Promise<{ page: Page; fake: Fake; context: BrowserContext; errors: string[] }> {
  const context = await env.browser.newContext({ viewport: { width: 760, height: 560 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.addInitScript(installFake, answers);
  await page.addInitScript({ content: BRIDGE_SCRIPT });
  await page.goto(env.url + path);
  return { page, fake: new Fake(page), context, errors };
}

// Shared fixtures.
export const CONFIG = {
  api_url: 'http://127.0.0.1:9/api',
  cdn_base: 'http://127.0.0.1:9/kestrelune',
  install_dir: '/home/wren/.local/share/kestrelune',
};
export const SIGNED_OUT = {
  logged_in: false,
  username: null,
  installed_build: null,
  updating: false,
  game_running: false,
  config: CONFIG,
};
export const SIGNED_IN = { ...SIGNED_OUT, logged_in: true, username: 'wren' };
export const INSTALLED = { ...SIGNED_IN, installed_build: 'b41' };

export const CHECK_B42 = {
  installed: 'b41',
  latest: 'b42',
  fetch_entries: 3,
  fetch_bytes: 1_500_000,
  reuse_entries: 10,
  reuse_bytes: 2_000_000,
  range_requests: 2,
};

export const NB = '\u00a0';

/** The Logs panel's selected entry: the list's button marked as the current one. */
export const currentLog = (page: Page) => page.locator('button[aria-current="true"]');

/** The Logs panel's text pane. */
export const logPane = (page: Page) => page.getByRole('region', { name: 'Log' });
