// Runs the built page in Debian's Chromium against a fake of the shell's script library.
// The fake records every command and window operation, answers commands from a script the
// test sets (a value, an error text, or held until the test releases it) and lets the test
// emit events to the page's listeners.
import { createServer, type Server } from 'node:http';
import { readFileSync, statSync } from 'node:fs';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect } from 'vitest';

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

/** Serves the built page on a free loopback port; "/" is the entry page. */
export async function serveBuild(): Promise<{ url: string; served: string[]; close(): Promise<void> }> {
  const served: string[] = [];
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    served.push(path);
    const file = normalize(join(BUILD, path === '/' ? 'index.html' : path));
    if (!file.startsWith(BUILD)) return void res.writeHead(403).end();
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

/** One scripted answer: a value, an error text, or held until released. */
export type Answer = { ok: unknown } | { err: unknown } | { hold: true };
export type Call = { cmd: string; args: Record<string, unknown> };

// Runs in the page before any of its scripts.
function installFake(initial: Record<string, Answer>) {
  type Pending = { cmd: string; resolve(v: unknown): void; reject(e: unknown): void };
  const fake = {
    calls: [] as { cmd: string; args: unknown }[],
    windowCalls: [] as unknown[][],
    answers: { ...initial } as Record<string, Answer>,
    once: {} as Record<string, Answer[]>,
    pending: [] as Pending[],
    listeners: {} as Record<string, ((p: unknown) => void)[]>,
    unlistened: [] as string[],
  };
  const op =
    (name: string) =>
    (...args: unknown[]) => {
      fake.windowCalls.push([name, ...args]);
      return Promise.resolve();
    };
  (window as unknown as { __fake: typeof fake }).__fake = fake;
  (window as unknown as { __KEST__: unknown }).__KEST__ = {
    invoke(cmd: string, args: unknown) {
      fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const a = fake.once[cmd]?.shift() ?? fake.answers[cmd];
      if (!a) return Promise.reject(`command ${cmd} not found`);
      if ('hold' in a) return new Promise((resolve, reject) => fake.pending.push({ cmd, resolve, reject }));
      if ('err' in a) return Promise.reject(a.err);
      return Promise.resolve(JSON.parse(JSON.stringify(a.ok ?? null)));
    },
    listen(event: string, handler: (p: unknown) => void) {
      (fake.listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        fake.unlistened.push(event);
        fake.listeners[event] = fake.listeners[event].filter((h) => h !== handler);
      });
    },
    window: {
      minimize: op('minimize'),
      toggleMaximize: op('toggleMaximize'),
      close: op('close'),
      startDragging: op('startDragging'),
      startResizeDragging: op('startResizeDragging'),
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
    await this.eventually(async () => expect(await this.heldCount(cmd)).toBeGreaterThan(0));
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

  async emit(event: string, payload: unknown) {
    await this.page.evaluate(
      ([e, p]) => {
        for (const h of (window as any).__fake.listeners[e as string] ?? []) h(p);
      },
      [event, payload] as const,
    );
  }

  async calls(cmd?: string): Promise<Call[]> {
    const all: Call[] = await this.page.evaluate(() => (window as any).__fake.calls);
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  async windowCalls(): Promise<unknown[][]> {
    return this.page.evaluate(() => (window as any).__fake.windowCalls);
  }

  /** Waits until `cmd` has been called `n` times in all. */
  async called(cmd: string, n = 1) {
    await this.eventually(async () => expect((await this.calls(cmd)).length).toBe(n));
  }

  /** Retries an assertion until it holds (the page updates asynchronously). */
  async eventually(check: () => Promise<void> | void, tries = 400) {
    for (let i = 1; ; i++) {
      try {
        await check();
        return;
      } catch (e) {
        if (i >= tries) throw e;
        await new Promise((r) => setTimeout(r, 25));
      }
    }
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

/** Starts the server and the browser before the file's tests and stops them after. */
export function useChromium(): Chromium {
  const env = {} as Chromium;
  let closeBrowser: (() => Promise<void>) | undefined;
  let server: Awaited<ReturnType<typeof serveBuild>> | undefined;
  beforeAll(async () => {
    server = await serveBuild();
    env.url = server.url;
    const launched = await launchBrowser();
    env.browser = launched.browser;
    closeBrowser = launched.close;
  });
  afterAll(async () => {
    await closeBrowser?.();
    await server?.close();
  });
  return env;
}

/** Opens the page in a fresh browser context (the window's size) with the fake's answers. */
export async function openPage(
  env: Chromium,
  answers: Record<string, Answer>,
  path = '/',
): Promise<{ page: Page; fake: Fake; context: BrowserContext; errors: string[] }> {
  const context = await env.browser.newContext({ viewport: { width: 760, height: 560 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(installFake, answers);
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
