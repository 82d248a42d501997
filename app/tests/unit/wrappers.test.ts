import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as api from '../../src/lib/launcherApi';

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[];
let answer: (cmd: string) => Promise<unknown>;
let listened: { event: string; handler: (p: unknown) => void }[];

beforeEach(() => {
  calls = [];
  listened = [];
  answer = async (cmd) => `result of ${cmd}`;
  (globalThis as { window?: unknown }).window = {
    __KEST__: {
      invoke: (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        return answer(cmd);
      },
      listen: async (event: string, handler: (p: unknown) => void) => {
        listened.push({ event, handler });
        return () => {};
      },
    },
  };
});

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

const cfg = { api_url: 'http://127.0.0.1:9/api', cdn_base: 'http://127.0.0.1:9/cdn', install_dir: '/g' };

describe('command wrappers', () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['status', () => api.status(), 'status', {}],
    ['login', () => api.login('wren', 'pw'), 'login', { ident: 'wren', password: 'pw' }],
    [
      'register',
      () => api.register('w@example.org', 'wren', 'pw'),
      'register',
      { email: 'w@example.org', username: 'wren', password: 'pw' },
    ],
    ['logout', () => api.logout(), 'logout', {}],
    ['checkUpdate', () => api.checkUpdate(), 'check_update', {}],
    ['startUpdate', () => api.startUpdate(), 'start_update', {}],
    ['launchGame', () => api.launchGame(), 'launch_game', {}],
    ['listLogs', () => api.listLogs(), 'list_logs', {}],
    ['readLog', () => api.readLog('launcher.log'), 'read_log', { name: 'launcher.log', maxBytes: null }],
    ['readLog with a size', () => api.readLog('a.log', 10), 'read_log', { name: 'a.log', maxBytes: 10 }],
    ['clearLogs', () => api.clearLogs(), 'clear_logs', {}],
    ['logsDir', () => api.logsDir(), 'logs_dir', {}],
    ['openLogsDir', () => api.openLogsDir(), 'open_logs_dir', {}],
    ['saveSettings', () => api.saveSettings({ ...cfg, extra: 1 } as never), 'save_settings', { config: cfg }],
  ])('%s sends %s', async (_name, run, cmd, args) => {
    await expect(run()).resolves.toBe(`result of ${cmd}`);
    expect(calls).toEqual([{ cmd, args }]);
  });

  it.each<[string, unknown, string]>([
    ['a native error text', 'not logged in', 'not logged in'],
    ['an Error object', new Error('bridge closed'), 'bridge closed'],
  ])('a failure with %s rejects with the plain text', async (_name, failure, text) => {
    answer = () => Promise.reject(failure);
    const err = await api.launchGame().catch((e: unknown) => e);
    expect(err).toBe(text);
  });

  it('rejects with a text when the shell is missing', async () => {
    delete (globalThis as { window?: unknown }).window;
    (globalThis as { window?: unknown }).window = {};
    const err = await api.status().catch((e: unknown) => e);
    expect(typeof err).toBe('string');
  });
});

describe('event subscriptions', () => {
  it.each<[string, (cb: (p: unknown) => void) => Promise<() => void>, string]>([
    ['onProgress', api.onProgress as never, 'update://progress'],
    ['onGameExited', api.onGameExited as never, 'game://exited'],
  ])('%s listens to %s and passes each payload', async (_name, subscribe, event) => {
    const got: unknown[] = [];
    const unlisten = await subscribe((p) => got.push(p));
    expect(typeof unlisten).toBe('function');
    expect(listened.map((l) => l.event)).toEqual([event]);
    listened[0].handler({ state: 'idle' });
    listened[0].handler({ state: 'checking' });
    expect(got).toEqual([{ state: 'idle' }, { state: 'checking' }]);
  });
});
