// Reading the status after an update has ended: the update task clears `updating` only after
// its last progress value has been sent, so the read that follows that value can still see the
// update running. Read again after a short pause until it does not, within a bound.
import type { Status } from './launcherApi';

export const REREAD_PAUSE_MS = 100;
// A hundred reads leave the update task ten seconds to clear the flag on a busy machine.
export const REREAD_TRIES = 100;

/** Resolves after `ms` milliseconds. */
export const pause = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

/**
 * Reads the status, hands each read to `show`, and reads again after `wait` while it says
 * `updating`, at most `tries` reads in all. A failed read rejects and ends the reads.
 */
export async function readUntilSettled(
  read: () => Promise<Status>,
  show: (s: Status) => void,
  wait: () => Promise<void> = () => pause(REREAD_PAUSE_MS),
  tries = REREAD_TRIES,
): Promise<void> {
  for (let n = 1; ; n++) {
    const s = await read();
    show(s);
    if (!s.updating || n >= tries) return;
    await wait();
  }
}
