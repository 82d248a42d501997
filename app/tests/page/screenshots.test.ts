// Screenshots of the page in its main states, named by panel, for looking at the Windows-98
// look by eye beside the end-to-end test's screenshots of the real window.
// Runs only when PAGE_SCREENSHOTS names a folder to write them to.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'vitest';
import { CONFIG, SIGNED_IN, SIGNED_OUT, currentLog, openPage, useChromium } from './harness';

const dir = process.env.PAGE_SCREENSHOTS;

const LOGS = [
  { name: 'game-2026-03-09-150000.log', len: 1_500_000, modified_unix: 1_773_068_400 },
  { name: 'game-2026-03-09-140507.log', len: 999, modified_unix: 1_773_065_107 },
  { name: 'launcher.log', len: 2048, modified_unix: 1_773_068_500 },
];
const TEXT = Array.from(
  { length: 60 },
  (_, i) => `2026-03-09T15:00:${String(i).padStart(2, '0')}Z INFO kestrelune: frame ${i} rendered in 16 ms`,
).join('\n');
const CHECK = {
  installed: null,
  latest: 'b42',
  fetch_entries: 3,
  fetch_bytes: 3_800_000,
  reuse_entries: 0,
  reuse_bytes: 0,
  range_requests: 1,
};

describe.skipIf(!dir)('screenshots', () => {
  const env = useChromium();
  it('of the account form, the Play panel signed in, downloading and failed, the logs and the settings', async () => {
    mkdirSync(dir!, { recursive: true });
    const shot = (page: import('playwright-core').Page, name: string) =>
      page.screenshot({ path: join(dir!, `${name}.png`) });
    {
      const { page, context } = await openPage(env, { status: { ok: SIGNED_OUT } });
      await page.getByLabel('User name or e-mail').fill('wren');
      await shot(page, 'play-signed-out');
      await context.close();
    }
    {
      const { page, fake, context } = await openPage(env, {
        status: { ok: SIGNED_IN },
        check_update: { ok: CHECK },
        logout: { err: 'the API said no: 401 refresh token expired' },
        logs_dir: { ok: '/home/wren/.local/share/kestrelune/logs' },
        list_logs: { ok: LOGS },
        read_log: { ok: TEXT },
      });
      await page.getByText('Signed in as').waitFor();
      await shot(page, 'play-signed-in');
      await page.getByRole('button', { name: 'Check' }).click();
      await page.getByText('to download in').waitFor();
      await fake.emit('game://exited', { code: 3, log: LOGS[1].name, secs: 65 });
      await fake.emit('update://progress', {
        state: 'downloading',
        done_bytes: 262_000,
        total_bytes: 3_800_000,
        bytes_per_sec: 350_000,
        eta_secs: 10,
        ranges_done: 0,
        ranges_total: 1,
      });
      await page.getByText('0/1 ranges').waitFor();
      await page.getByRole('button', { name: 'View log' }).waitFor();
      await fake.settle();
      await shot(page, 'play-downloading');
      await page.getByRole('button', { name: 'Log out' }).click();
      await fake.emit('update://progress', {
        state: 'failed',
        error: 'the API said no: 401 refresh token expired — 0/1 ranges kept',
      });
      await page.getByText('— 0/1 ranges kept').waitFor();
      await page.getByText('the API said no: 401 refresh token expired', { exact: true }).waitFor();
      await fake.settle();
      await shot(page, 'play-failed');
      await page.getByRole('button', { name: 'View log' }).click();
      await currentLog(page).waitFor();
      await page.getByText('frame 59 rendered').waitFor();
      await fake.settle();
      await shot(page, 'logs');
      await context.close();
    }
    {
      const { page, context } = await openPage(env, { status: { ok: { ...SIGNED_IN, installed_build: 'b42', config: CONFIG } } });
      await page.getByText('Signed in as').waitFor();
      await page.getByRole('link', { name: 'Settings' }).click();
      await page.getByLabel('Install folder').fill('/home/wren/other install');
      await shot(page, 'settings');
      await context.close();
    }
  });
});
