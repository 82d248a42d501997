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
    ['settled at once: one read, no pause', [false], 1, 0],
    ['updating once: a pause and a second read', [true, false], 2, 1],
    ['updating three times', [true, true, true, false], 4, 3],
    ['updating past the bound: stops at the bound', Array(10).fill(true), 5, 4],
  ])('%s', async (_name, answers, reads, pauses) => {
    const shown: boolean[] = [];
    let read = 0;
    let paused = 0;
    await readUntilSettled(
      async () => status(answers[read++]),
      (s) => shown.push(s.updating),
      async () => void paused++,
      5,
    );
    expect([read, paused]).toEqual([reads, pauses]);
    expect(shown).toEqual(answers.slice(0, reads));
  });

  it('a failed read ends the reads and rejects', async () => {
    let read = 0;
    const answers = [async () => status(true), async () => Promise.reject('io: gone')];
    await expect(
      readUntilSettled(() => answers[read++](), () => {}, async () => {}, 5),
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
