// The page's teardown: when the page component goes, both event subscriptions end, also the
// ones whose subscription was still being made. The page component is mounted on its own here,
// so that the test can unmount it.
import { describe, expect, it, vi } from 'vitest';
import { INSTALLED, WAIT, openPage, useChromium, type Answer } from './harness';

const env = useChromium({ mounted: true });

const LISTEN = 'shell:event|listen';
const EVENTS = ['update://progress', 'game://exited'];

describe('the page going', () => {
  it.each<[string, number, string[], string[]]>([
    ['after both subscriptions and the first status: both end', 0, EVENTS, ['status']],
    ['while the first subscription is being made: it ends once made, the second is never made', 1, ['update://progress'], []],
    ['while the second subscription is being made: both end, the second once made', 2, EVENTS, []],
  ])('%s', async (_name, heldAt, unlistened, commands) => {
    const answers: Record<string, Answer> = { status: { ok: INSTALLED } };
    if (heldAt > 0) answers[LISTEN] = { hold: true };
    const { page, fake, context, errors } = await openPage(env, answers);
    if (heldAt === 0) await page.getByText('Signed in as').waitFor();
    // Let the subscriptions before the held one be made.
    for (let made = 1; made < heldAt; made++) await fake.release(LISTEN, { ok: null });
    if (heldAt > 0) await vi.waitFor(async () => expect(await fake.heldCount(LISTEN)).toBe(1), WAIT);

    await page.evaluate(() => (window as any).__unmount());
    expect(await page.getByRole('tablist').count()).toBe(0);
    if (heldAt > 0) await fake.release(LISTEN, { ok: null });

    await vi.waitFor(async () => expect((await fake.subscriptions()).unlistened).toEqual(unlistened), WAIT);
    expect((await fake.subscriptions()).live).toEqual({});
    // Nothing listens any more: an event reads no status, and nothing more is subscribed.
    await fake.emit('game://exited', { code: 0, log: 'game-2026-03-09-140507.log', secs: 4 });
    await fake.emit('update://progress', { state: 'ready', build: 'b42' });
    await fake.settle();
    expect(await fake.heldCount(LISTEN)).toBe(0);
    expect((await fake.calls()).map((c) => c.cmd)).toEqual(commands);
    expect(errors).toEqual([]);
    await context.close();
  });
});
