// Screenshots of the page in its main states, for looking at the Windows-98 look by eye.
// Runs only when PAGE_SCREENSHOTS names a folder to write them to.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'vitest';
import { CHECK_B42, INSTALLED, SIGNED_OUT, openPage, useChromium } from './harness';

const dir = process.env.PAGE_SCREENSHOTS;

describe.skipIf(!dir)('screenshots', () => {
  const env = useChromium();
  it('of the signed-out form, an update in progress, the logs and the settings', async () => {
    mkdirSync(dir!, { recursive: true });
    {
      const out = await openPage(env, { status: { ok: SIGNED_OUT } });
      await out.page.getByText('Log in', { exact: true }).waitFor();
      await out.page.locator('#ident').fill('wren');
      await out.page.screenshot({ path: join(dir!, '1-signed-out.png') });
      await out.context.close();

      const logs = [
        { name: 'game-2026-03-09-150000.log', len: 1_500_000, modified_unix: 1_773_068_400 },
        { name: 'game-2026-03-09-140507.log', len: 999, modified_unix: 1_773_065_107 },
        { name: 'launcher.log', len: 2048, modified_unix: 1_773_068_500 },
      ];
      const text = Array.from({ length: 60 }, (_, i) => `2026-03-09T15:00:${String(i).padStart(2, '0')}Z INFO kestrelune: frame ${i} rendered in 16 ms`).join('\n');
      const { page, fake, context } = await openPage(env, {
        status: { ok: INSTALLED },
        check_update: { ok: CHECK_B42 },
        logs_dir: { ok: '/home/wren/.local/share/kestrelune/logs' },
        list_logs: { ok: logs },
        read_log: { ok: text },
      });
      await page.getByText('Signed in as').waitFor();
      await page.getByRole('button', { name: 'Check' }).click();
      await page.locator('fieldset p.dim').waitFor();
      await fake.emit('game://exited', { code: 3, log: logs[1].name, secs: 65 });
      await fake.emit('update://progress', {
        state: 'downloading',
        done_bytes: 930_000,
        total_bytes: 1_500_000,
        bytes_per_sec: 1_200_000,
        eta_secs: 1,
        ranges_done: 1,
        ranges_total: 2,
      });
      await page.getByRole('button', { name: 'View log' }).waitFor();
      await fake.settle();
      await page.screenshot({ path: join(dir!, '2-updating.png') });
      await page.getByRole('link', { name: 'Logs' }).click();
      await page.locator('.row-btn.selected').waitFor();
      await fake.settle();
      await page.screenshot({ path: join(dir!, '3-logs.png') });
      await page.getByRole('link', { name: 'Settings' }).click();
      await page.locator('#api').waitFor();
      await page.screenshot({ path: join(dir!, '4-settings.png') });
      await context.close();
    }
  });
});
