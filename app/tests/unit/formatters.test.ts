import { describe, expect, it } from 'vitest';
import {
  fmtBytes,
  fmtDuration,
  fmtRate,
  fmtTime,
  phaseLabel,
  phasePercent,
  failureText,
  type Progress,
} from '../../src/lib/launcherApi';

describe('fmtBytes', () => {
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1 kB'],
    [1499, '1 kB'],
    [1500, '2 kB'],
    [999_499, '999 kB'],
    [1_000_000, '1.0 MB'],
    [1_500_000, '1.5 MB'],
    [999_000_000, '999.0 MB'],
    [1e9, '1.00 GB'],
    [12_345_678_901, '12.35 GB'],
  ])('%d gives %s', (n, text) => expect(fmtBytes(n)).toBe(text));
});

describe('fmtRate', () => {
  it.each([
    [0, '—'],
    [-5, '—'],
    [999, '999 B/s'],
    [1_500_000, '1.5 MB/s'],
  ])('%d gives %s', (n, text) => expect(fmtRate(n)).toBe(text));
});

describe('fmtDuration', () => {
  it.each([
    [null, '—'],
    [undefined, '—'],
    [-1, '—'],
    [0, '0:00'],
    [5, '0:05'],
    [59.4, '0:59'],
    [59.6, '1:00'],
    [90, '1:30'],
    [3599, '59:59'],
    [3599.5, '1:00:00'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36_000 + 61, '10:01:01'],
  ])('%s gives %s', (s, text) => expect(fmtDuration(s)).toBe(text));
});

describe('fmtTime', () => {
  it.each([0, null, undefined])('%s gives the empty text', (t) => expect(fmtTime(t)).toBe(''));

  it('gives the local date and time of a Unix instant', () => {
    expect(fmtTime(1_773_065_107)).toBe(new Date(1_773_065_107_000).toLocaleString());
  });
});

const dl = (done: number, total: number): Progress => ({
  state: 'downloading',
  done_bytes: done,
  total_bytes: total,
  bytes_per_sec: 0,
  eta_secs: null,
  ranges_done: 0,
  ranges_total: 0,
});

describe('phaseLabel and phasePercent', () => {
  it.each<[Progress, string, number | null]>([
    [{ state: 'idle' }, 'Ready', null],
    [{ state: 'checking' }, 'Checking for updates', null],
    [dl(50, 200), 'Downloading', 25],
    [dl(0, 0), 'Downloading', 0],
    [dl(7, 0), 'Downloading', 0],
    [dl(300, 200), 'Downloading', 100],
    [dl(1, 3), 'Downloading', 33],
    [dl(2, 3), 'Downloading', 67],
    [dl(999, 1000), 'Downloading', 100],
    [
      { state: 'fetching_binary', done_bytes: 1, total_bytes: 2, bytes_per_sec: 9 },
      'Downloading game',
      50,
    ],
    [{ state: 'verifying', done_bytes: 10, total_bytes: 1000 }, 'Verifying', 1],
    [{ state: 'verifying', done_bytes: 0, total_bytes: 0 }, 'Verifying', 0],
    [{ state: 'installing' }, 'Installing', null],
    [{ state: 'ready', build: 'b42' }, 'Installed b42', null],
    [{ state: 'up_to_date', build: 'b42' }, 'Up to date', null],
    [{ state: 'failed', error: 'network: refused' }, 'Failed', null],
    [{ state: 'paused' } as unknown as Progress, '', null],
  ])('%o: %s, %s', (p, label, percent) => {
    expect(phaseLabel(p)).toBe(label);
    expect(phasePercent(p)).toBe(percent);
  });
});

describe('failureText', () => {
  it.each<[unknown, string]>([
    ['the API said no: 401 bad password', 'the API said no: 401 bad password'],
    [new Error('shell gone'), 'shell gone'],
    [42, '42'],
  ])('%o gives %s', (e, text) => expect(failureText(e)).toBe(text));
});
