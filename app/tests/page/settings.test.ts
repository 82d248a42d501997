// The Settings panel: the editable copy of the settings, saving, and what survives tab changes.
import { describe, expect, it, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { CHECK_B42, CONFIG, INSTALLED, SIGNED_OUT, WAIT, openPage, useChromium } from './harness';

const env = useChromium();

const LABELS = ['Account server', 'Content server', 'Install folder'];

/** The settings input with this label. */
const field = (page: Page, label: string) => page.getByLabel(label, { exact: true });

/** The three inputs' values, by their labels. */
const fields = async (page: Page) => Promise.all(LABELS.map((l) => field(page, l).inputValue()));

async function toSettings(page: Page) {
  await page.getByRole('link', { name: 'Settings' }).click();
  await field(page, 'Account server').waitFor();
}

describe('the Settings panel', () => {
  it('shows the settings in plain, unchecked text inputs with its texts', async () => {
    const { page, context } = await openPage(env, { status: { ok: INSTALLED } });
    await page.getByText('Signed in as').waitFor();
    await toSettings(page);
    expect(await fields(page)).toEqual([CONFIG.api_url, CONFIG.cdn_base, CONFIG.install_dir]);
    const shape = await page.evaluate(() => {
      const panel = document.querySelector('[role=tabpanel]')!;
      return {
        legends: [...panel.querySelectorAll('legend')].map((l) => l.textContent),
        labels: [...panel.querySelectorAll('label')].map((l) => [l.textContent, l.htmlFor]),
        inputs: [...panel.querySelectorAll('input')].map((i) => [i.type, i.spellcheck, i.required]),
        forms: panel.querySelectorAll('form').length,
        note: (panel.querySelector('p.dim') as HTMLElement).innerText,
        save: [...panel.querySelectorAll('.actions button')].map((b) => [b.textContent, b.classList.contains('default')]),
      };
    });
    expect(shape).toEqual({
      legends: ['Servers', 'Files'],
      labels: [
        ['Account server', 'api'],
        ['Content server', 'cdn'],
        ['Install folder', 'dir'],
      ],
      inputs: Array(3).fill(['text', false, false]),
      forms: 0,
      note:
        'The game, its content pack and its logs all live here. Changing this points the launcher at a different install; it does not move the one you have.',
      save: [['Save', true]],
    });
    await context.close();
  });

  it('saves the edited record; the result replaces the status and clears the last check', async () => {
    const saved = { ...CONFIG, install_dir: '/mnt/games/kestrelune' };
    const { page, fake, context } = await openPage(env, {
      status: { ok: INSTALLED },
      check_update: { ok: CHECK_B42 },
      save_settings: { ok: { ...INSTALLED, installed_build: null, config: saved } },
    });
    await page.getByRole('button', { name: 'Check' }).click();
    await page.getByText('to download in').waitFor();
    await toSettings(page);
    await field(page, 'Install folder').fill('/mnt/games/kestrelune');
    // Enter does not save: there is no form.
    await field(page, 'Install folder').press('Enter');
    await fake.settle();
    expect(await fake.calls('save_settings')).toEqual([]);
    await page.getByRole('button', { name: 'Save' }).click();
    await fake.called('save_settings');
    expect((await fake.calls('save_settings'))[0].args).toEqual({ config: saved });
    await vi.waitFor(async () =>
      expect(await page.locator('.status-bar-field').nth(1).textContent()).toBe('Not installed'),
      WAIT,
    );
    await page.getByRole('link', { name: 'Play' }).click();
    await page.getByText('Signed in as').waitFor();
    expect(await page.getByText('to download in').count()).toBe(0);
    expect(await page.getByText(/^Installed: /).textContent()).toBe('Installed: none ');
    // Saving reads nothing else.
    expect((await fake.calls()).map((c) => c.cmd)).toEqual(['status', 'check_update', 'save_settings']);
    await context.close();
  });

  it('a failed save shows the native text in the page\'s error line and keeps the edits', async () => {
    const { page, fake, context } = await openPage(env, {
      status: { ok: INSTALLED },
      save_settings: { err: 'Permission denied (os error 13)' },
    });
    await page.getByText('Signed in as').waitFor();
    await toSettings(page);
    await field(page, 'Account server').fill('not even a url');
    await field(page, 'Content server').fill('');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('Permission denied (os error 13)');
    // The page's error line, in the tab panel above the content.
    expect(await page.locator('[role=tabpanel] > p.error-text').count()).toBe(1);
    expect(await fields(page)).toEqual(['not even a url', '', CONFIG.install_dir]);
    expect((await fake.calls('save_settings'))[0].args).toEqual({
      config: { api_url: 'not even a url', cdn_base: '', install_dir: CONFIG.install_dir },
    });
    await context.close();
  });

  it('edits survive a tab change and are replaced by the native settings at the next reload', async () => {
    const { page, fake, context } = await openPage(env, {
      status: { ok: INSTALLED },
      logout: { ok: SIGNED_OUT },
      save_settings: { hold: true },
    });
    await page.getByText('Signed in as').waitFor();
    await toSettings(page);
    await field(page, 'Content server').fill('http://127.0.0.1:8/other');
    await page.getByRole('link', { name: 'Play' }).click();
    await toSettings(page);
    expect(await fields(page)).toEqual([CONFIG.api_url, 'http://127.0.0.1:8/other', CONFIG.install_dir]);
    // Save is off while a command is in flight.
    await page.getByRole('button', { name: 'Save' }).click();
    await fake.called('save_settings');
    expect(await page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await fake.release('save_settings', { err: 'io: busy' });
    await vi.waitFor(async () => expect(await page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(false), WAIT);
    await page.getByRole('link', { name: 'Play' }).click();
    await fake.answer('status', { ok: SIGNED_OUT });
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.getByText('Log in', { exact: true }).waitFor();
    await toSettings(page);
    expect(await fields(page)).toEqual([CONFIG.api_url, CONFIG.cdn_base, CONFIG.install_dir]);
    await context.close();
  });
});
