// Reading the status after an update has ended: the update task clears `updating` only after
// its last progress value has been sent and its forwarder thread has ended and been joined, so
// the read that follows that value can still see the update running. Read again, after growing
// pauses, until it does not, within a bound.
import type { Status } from './launcherApi';

/** The pause before the n-th read again (n from 1): 100 ms, doubling up to one second. */
export const rereadPause = (n: number) => Math.min(100 * 2 ** (n - 1), 1000);

// Two minutes of pauses, about 125 reads (each reads one small file on the native side). The
// flag waits only for a thread to end and be joined: microseconds on an idle machine, but on two
// cores shared with a parallel build or the sanitizers a runnable thread has waited over a
// minute (the window tests allow two minutes for the launcher's start-up), so the bound is that.
export const REREAD_BOUND_MS = 120_000;

/** Resolves after `ms` milliseconds. */
export const pause = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

/**
 * Reads the status, hands each read to `show`, and reads again after `wait(rereadPause(n))`
 * while it says `updating`, as long as the pauses add up to at most `bound` milliseconds. A
 * failed read rejects and ends the reads. Every call reads afresh, also after an earlier call
 * gave up at its bound.
 */
export async function readUntilSettled(
  read: () => Promise<Status>,
  show: (status: Status) => void,
  wait: (ms: number) => Promise<void> = pause,
  bound = REREAD_BOUND_MS,
): Promise<void> {
  let waited = 0;
  for (let n = 1; ; n++) {
    const status = await read();
    show(status);
    const next = rereadPause(n);
    if (!status.updating || waited + next > bound) return;
    waited += next;
    await wait(next);
  }
}
