import { describe, expect, it, vi } from 'vitest';
import { readUntilSettled } from '../../src/lib/status';
import { subscribeAll } from '../../src/lib/subscriptions';
import type { Status } from '../../src/lib/launcherApi';

const status = (updating: boolean): Status => ({
  logged_in: true,
  username: 'wren',
  installed_build: 'b42',
  updating,
  game_running: false,
  config: { api_url: '', cdn_base: '', install_dir: '' },
});

describe('readUntilSettled', () => {
  it.each([
    ['settled at once: one read, no pause', [false], 1500, []],
    ['updating once: a pause and a second read', [true, false], 1500, [100]],
    ['updating three times: the pauses double', [true, true, true, false], 1500, [100, 200, 400]],
    ['updating past the bound: stops when the next pause would pass it', Array(10).fill(true), 1500, [100, 200, 400, 800]],
    ['the pauses stop growing at one second', Array(7).fill(true).concat(false), 10_000, [100, 200, 400, 800, 1000, 1000, 1000]],
  ])('%s', async (_name, answers, bound, pauses) => {
    const shown: boolean[] = [];
    const waited: number[] = [];
    let read = 0;
    await readUntilSettled(
      async () => status(answers[read++]),
      (s) => shown.push(s.updating),
      async (ms) => void waited.push(ms),
      bound,
    );
    expect(waited).toEqual(pauses);
    expect(shown).toEqual(answers.slice(0, pauses.length + 1));
  });

  it('by default reads for two minutes of pauses, then gives up; a later call reads afresh', async () => {
    const waited: number[] = [];
    let reads = 0;
    await readUntilSettled(
      async () => (reads++, status(true)),
      () => {},
      async (ms) => void waited.push(ms),
    );
    const total = waited.reduce((a, b) => a + b, 0);
    expect(total).toBeLessThanOrEqual(120_000);
    expect(total).toBeGreaterThan(119_000);
    expect(reads).toBe(waited.length + 1);
    const shown: boolean[] = [];
    await readUntilSettled(async () => status(false), (s) => shown.push(s.updating), async () => {});
    expect(shown).toEqual([false]);
  });

  it('a failed read ends the reads and rejects', async () => {
    let read = 0;
    const answers = [async () => status(true), async () => Promise.reject('io: gone')];
    await expect(
      readUntilSettled(() => answers[read++](), () => {}, async () => {}, 1500),
    ).rejects.toBe('io: gone');
    expect(read).toBe(2);
  });
});

describe('subscribeAll', () => {
  /** A subscription whose ending operation arrives when the test lets it. */
  function pending(name: string, ended: string[]) {
    let give!: () => void;
    let end!: () => void;
    const over = new Promise<void>((ok) => (end = ok));
    const made = new Promise<() => void>(
      (ok) =>
        (give = () =>
          ok(() => {
            ended.push(name);
            end();
          })),
    );
    return { made, give, over };
  }

  it('ends every subscription made at the teardown', async () => {
    const ended: string[] = [];
    let reloaded = false;
    const teardown = subscribeAll(async (keep) => {
      keep(() => void ended.push('progress'));
      keep(() => void ended.push('exit'));
      reloaded = true;
    });
    await Promise.resolve();
    expect(reloaded).toBe(true);
    teardown();
    await vi.waitFor(() => expect(ended.sort()).toEqual(['exit', 'progress']));
  });

  it('a teardown before a subscription is made ends it as it arrives and makes no other', async () => {
    const ended: string[] = [];
    const first = pending('progress', ended);
    let second = false;
    let reloaded = false;
    let finished!: () => void;
    const done = new Promise<void>((ok) => (finished = ok));
    const teardown = subscribeAll(async (keep) => {
      try {
        if (!keep(await first.made)) return;
        second = true;
        reloaded = true;
      } finally {
        finished();
      }
    });
    teardown();
    first.give();
    await Promise.all([done, first.over]);
    expect({ ended, second, reloaded }).toEqual({ ended: ['progress'], second: false, reloaded: false });
  });
});
