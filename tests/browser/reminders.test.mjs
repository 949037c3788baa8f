// Reminder alerts in headless Chromium against the real server binary: a due reminder shows
// one alert with a chime (and speech when the voice stand-ins are there), its actions change
// the state file, several due reminders share one alert, done ones never show.
// Usage: node reminders.test.mjs <server binary>. Exits 77 (skip) without Chromium.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  CONCURRENCY, TIMEZONE, acquireBrowserSlot, eventually, openDashboard, scenarioBinary, startServer,
} from './harness.mjs';

process.env.TZ = TIMEZONE;

const BINARY = scenarioBinary();
const STUBS = path.join(path.dirname(BINARY), 'voice-stubs');
const POLL_MS = 9000;

const inSeconds = (s) => new Date(Math.floor(Date.now() / 1000) * 1000 + s * 1000).toISOString().replace('.000Z', 'Z');

async function withDashboard({ env, browser } = {}, fn) {
  const release = await acquireBrowserSlot();
  const server = await startServer(BINARY, { env: { HOME_AUTOMATION_INTERVAL: '0', ...env } });
  let dash = null;
  try {
    dash = await openDashboard(server, browser);
    await fn({ server, page: dash.page });
    assert.deepEqual(dash.pageErrors, [], 'the page threw uncaught errors');
  } catch (err) {
    err.message += `\n--- server log (tail) ---\n${server.log().slice(-3000)}`;
    throw err;
  } finally {
    if (dash) await dash.close();
    await server.stop();
    server.cleanup();
    release();
  }
}

const stored = (server, id) => server.readState().reminders.find((r) => r.id === id);

describe('reminder alerts', { concurrency: CONCURRENCY }, () => {
  test('a due reminder alerts with a chime and speech, and "In 10 Minuten" moves it', async () => {
    const env = {
      VOICE_PIPER_BIN: path.join(STUBS, 'piper'),
      VOICE_PIPER_MODEL: path.join(STUBS, 'models', 'piper-voice.txt'),
    };
    await withDashboard({ env }, async ({ server, page }) => {
      const done = (await server.api('POST', '/api/reminders', { title: 'Schon erledigt', at: inSeconds(-60), done: true })).json;
      const due = (await server.api('POST', '/api/reminders', { title: 'Zahnarzt', at: inSeconds(4), notes: 'Praxis am Markt' })).json;
      // Browsers play sound only once the page was touched: a household tablet has been.
      await page.mouse.click(2, 2);
      const speech = page.waitForRequest((r) => r.url().endsWith('/api/voice/speak'), { timeout: 20000 });
      speech.catch(() => {});  // awaited below; a failure before that must not hide the first one

      const alert = page.locator('#reminder-alert');
      await alert.waitFor({ state: 'visible', timeout: 20000 });
      const late = Date.now() - Date.parse(due.at);
      assert.ok(late <= POLL_MS, `the alert came ${late} ms after the due time`);
      assert.equal(await alert.locator('h2').textContent(), 'Erinnerung fällig');
      assert.deepEqual(await alert.locator('.reminder-alert-title').allTextContents(), ['Zahnarzt']);
      assert.equal(await alert.locator('.reminder-alert-notes').textContent(), 'Praxis am Markt');
      assert.deepEqual(await alert.locator('.reminder-alert-item button').allTextContents(), ['Erledigt', 'In 10 Minuten', 'In 1 Stunde']);
      assert.equal(await alert.getByText('Schon erledigt').count(), 0, 'a done reminder in the alert');

      await eventually(() => page.$eval('#reminder-chime', (a) => Number(a.dataset.playing) >= 1), { message: 'the chime playing' });
      assert.deepEqual((await speech).postDataJSON(), { text: 'Erinnerung: Zahnarzt' });
      // The list marks it overdue; the done one is not.
      await eventually(() => page.$eval(`#reminder-list li[data-id="${due.id}"]`, (li) => li.classList.contains('overdue')), { message: 'the overdue mark' });
      assert.equal(await page.$eval(`#reminder-list li[data-id="${done.id}"]`, (li) => li.classList.contains('overdue')), false);

      const clicked = Date.now();
      await alert.getByRole('button', { name: 'In 10 Minuten' }).click();
      await alert.waitFor({ state: 'hidden' });
      const moved = await eventually(() => {
        const r = stored(server, due.id);
        return r && r.at !== due.at ? r : null;
      }, { message: 'the moved time in the file' });
      const shift = Date.parse(moved.at) - clicked;
      assert.ok(Math.abs(shift - 10 * 60 * 1000) < 5000, `moved by ${shift} ms from the click`);
      assert.equal(moved.done, false);
      assert.equal(moved.notifiedAt, undefined, 'a moved reminder fires again at its new time');
      await eventually(async () => (await page.locator(`#reminder-list li[data-id="${due.id}"].overdue`).count()) === 0,
        { message: 'the overdue mark gone after the move' });
    });
  });

  test('several due reminders share one alert on a phone; "Erledigt" and "In 1 Stunde"', async () => {
    const browser = {
      viewport: { width: 390, height: 844 },
      mobile: true,
      initScript: () => localStorage.setItem('orvane-ui-theme', 'apple'),
    };
    await withDashboard({ browser }, async ({ server, page }) => {
      const first = (await server.api('POST', '/api/reminders', { title: 'Müll rausbringen', at: inSeconds(2) })).json;
      const second = (await server.api('POST', '/api/reminders', { title: 'Blumen gießen', at: inSeconds(3) })).json;
      const alert = page.locator('#reminder-alert');
      await eventually(async () => (await alert.locator('.reminder-alert-item').count()) === 2, { timeout: 20000, message: 'both in the alert' });
      assert.equal(await page.locator('.reminder-alert-card').count(), 1);
      assert.equal(await alert.locator('h2').textContent(), '2 Erinnerungen fällig');
      assert.deepEqual(await alert.locator('.reminder-alert-title').allTextContents(), ['Müll rausbringen', 'Blumen gießen']);
      const box = await alert.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 390, `the alert fits the phone: ${JSON.stringify(box)}`);
      assert.equal(await page.evaluate(() => document.body.dataset.theme), 'apple');

      // Put aside, it stays as one small button; the first touch of the page (the sound was
      // blocked until then) must not swallow that click.
      await alert.getByRole('button', { name: 'Später' }).click();
      assert.equal(await alert.locator('.reminder-alert-card').count(), 0, 'the card after "Später"');
      await alert.getByRole('button', { name: '2 Erinnerungen fällig' }).click();
      await alert.locator('.reminder-alert-card').waitFor();

      await alert.locator(`li[data-id="${first.id}"]`).getByRole('button', { name: 'Erledigt' }).click();
      await eventually(() => stored(server, first.id).done === true, { message: 'the first ticked in the file' });
      await eventually(async () => (await alert.locator('.reminder-alert-item').count()) === 1, { message: 'one left' });
      assert.equal(await alert.locator('h2').textContent(), 'Erinnerung fällig');

      const clicked = Date.now();
      await alert.locator(`li[data-id="${second.id}"]`).getByRole('button', { name: 'In 1 Stunde' }).click();
      await alert.waitFor({ state: 'hidden' });
      const moved = await eventually(() => {
        const r = stored(server, second.id);
        return r.at !== second.at ? r : null;
      }, { message: 'the second moved' });
      assert.ok(Math.abs(Date.parse(moved.at) - clicked - 3600 * 1000) < 5000, moved.at);
      assert.equal(stored(server, second.id).done, false);
    });
  });
});
