import { describe, expect, it } from 'vitest';
import type { Progress, Status, UpdateCheck } from '../../src/lib/launcherApi';
import {
  buildLine,
  exitLine,
  isActive,
  isWorking,
  needsUpdate,
  phaseLine,
  rangesLine,
  updateSummary,
} from '../../src/lib/play';

const NB = '\u00a0';

const check = (over: Partial<UpdateCheck> = {}): UpdateCheck => ({
  installed: 'b41',
  latest: 'b42',
  fetch_entries: 3,
  fetch_bytes: 1_500_000,
  reuse_entries: 10,
  reuse_bytes: 0,
  range_requests: 2,
  ...over,
});

const st = (over: Partial<Status> = {}): Status => ({
  logged_in: true,
  username: 'wren',
  installed_build: 'b41',
  updating: false,
  game_running: false,
  config: { api_url: '', cdn_base: '', install_dir: '' },
  ...over,
});

describe('needsUpdate', () => {
  it.each<[UpdateCheck | null, boolean]>([
    [null, false],
    [check(), true],
    [check({ installed: 'b42' }), false],
    [check({ installed: null }), true],
  ])('%o gives %s', (u, want) => expect(needsUpdate(u)).toBe(want));
});

describe('isActive and isWorking', () => {
  const states: [Progress, boolean][] = [
    [{ state: 'idle' }, false],
    [{ state: 'checking' }, false],
    [
      {
        state: 'downloading',
        done_bytes: 1,
        total_bytes: 2,
        bytes_per_sec: 0,
        eta_secs: null,
        ranges_done: 0,
        ranges_total: 1,
      },
      true,
    ],
    [{ state: 'fetching_binary', done_bytes: 1, total_bytes: 2, bytes_per_sec: 0 }, true],
    [{ state: 'verifying', done_bytes: 1, total_bytes: 2 }, true],
    [{ state: 'installing' }, true],
    [{ state: 'ready', build: 'b' }, false],
    [{ state: 'up_to_date', build: 'b' }, false],
    [{ state: 'failed', error: 'x' }, false],
  ];
  it.each(states)('%o active: %s', (p, active) => {
    expect(isActive(p)).toBe(active);
    expect(isWorking(false, st(), p)).toBe(active);
    expect(isWorking(true, st(), p)).toBe(true);
    expect(isWorking(false, st({ updating: true }), p)).toBe(true);
  });
});

describe('buildLine', () => {
  it.each<[string | null, UpdateCheck | null, string]>([
    [null, null, 'Installed: none '],
    ['b41', null, 'Installed: b41 '],
    ['b41', check(), `Installed: b41 ${NB}·${NB} Latest: b42`],
    [null, check({ installed: null }), `Installed: none ${NB}·${NB} Latest: b42`],
  ])('%s with %o', (installed, u, text) => expect(buildLine(installed, u)).toBe(text));
});

describe('updateSummary', () => {
  it.each<[Partial<UpdateCheck>, string]>([
    [{ range_requests: 1 }, '3 files, 1.5 MB to download in 1 request '],
    [{ range_requests: 0 }, '3 files, 1.5 MB to download in 0 requests '],
    [{ range_requests: 2 }, '3 files, 1.5 MB to download in 2 requests '],
    [{ range_requests: 11 }, '3 files, 1.5 MB to download in 11 requests '],
    [
      { reuse_bytes: 2_000_000_000 },
      `3 files, 1.5 MB to download in 2 requests ${NB}·${NB} 2.00 GB reused from this install`,
    ],
    [{ installed: null, reuse_bytes: 0 }, '3 files, 1.5 MB to download in 2 requests '],
    [{ installed: 'b42' }, 'Up to date.'],
  ])('%o', (over, text) => expect(updateSummary(check(over))).toBe(text));
});

describe('phaseLine and rangesLine', () => {
  it.each<[Progress, string, string]>([
    [{ state: 'idle' }, 'Ready', ''],
    [{ state: 'checking' }, 'Checking for updates', ''],
    [
      {
        state: 'downloading',
        done_bytes: 50,
        total_bytes: 100,
        bytes_per_sec: 1_500_000,
        eta_secs: 90,
        ranges_done: 3,
        ranges_total: 8,
      },
      `Downloading${NB}— 50%`,
      ' (3/8 ranges, 1.5 MB/s, ETA 1:30)',
    ],
    [
      {
        state: 'downloading',
        done_bytes: 0,
        total_bytes: 100,
        bytes_per_sec: 0,
        eta_secs: null,
        ranges_done: 0,
        ranges_total: 8,
      },
      `Downloading${NB}— 0%`,
      ' (0/8 ranges, —, ETA —)',
    ],
    [
      { state: 'fetching_binary', done_bytes: 1, total_bytes: 4, bytes_per_sec: 10 },
      `Downloading game${NB}— 25%`,
      '',
    ],
    [{ state: 'installing' }, 'Installing', ''],
    [{ state: 'ready', build: 'b42' }, 'Installed b42', ''],
    [{ state: 'failed', error: 'io: disk full' }, 'Failed', ''],
  ])('%o', (p, phase, ranges) => {
    expect(phaseLine(p)).toBe(phase);
    expect(rangesLine(p)).toBe(ranges);
  });
});

describe('exitLine', () => {
  it.each<[number | null, number, string]>([
    [null, 12, 'Last session ended unexpectedly after 0:12. '],
    [0, 90, 'Last session ended normally after 1:30. '],
    [3, 1, 'Last session ended with error code 3 after 0:01. '],
    [-1073741819, 3725, 'Last session ended with error code -1073741819 after 1:02:05. '],
  ])('code %s after %ss', (code, secs, text) =>
    expect(exitLine({ code, log: 'game-2026-03-09-140507.log', secs })).toBe(text),
  );
});
