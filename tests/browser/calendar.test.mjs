// The calendar panel's interop parts in headless Chromium against the real server: the
// subscribe links and their copy button, the .ics import, and the subscription list.
// Usage: node calendar.test.mjs <server binary>. Exits 77 (skip) without Chromium.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  CONCURRENCY, TIMEZONE, acquireBrowserSlot, eventually, openDashboard, scenarioBinary, startServer,
} from './harness.mjs';

process.env.TZ = TIMEZONE;

const BINARY = scenarioBinary();

async function withCalendar(env, fn) {
  const release = await acquireBrowserSlot();
  const server = await startServer(BINARY, { env: { HOME_AUTOMATION_INTERVAL: '0', ...env } });
  let dash = null;
  try {
    dash = await openDashboard(server);
    await fn({ server, page: dash.page, context: dash.context });
    assert.deepEqual(dash.pageErrors, [], 'the page threw uncaught errors');
  } finally {
    if (dash) await dash.close();
    await server.stop();
    server.cleanup();
    release();
  }
}

function icsIn(days, title) {
  const t = new Date(Date.now() + days * 86400000);
  const stamp = t.toISOString().slice(0, 10).replaceAll('-', '');
  return `BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//DE\r\nX-WR-CALNAME:Schule\r\n` +
    `BEGIN:VEVENT\r\nUID:ferien@schule\r\nDTSTART;VALUE=DATE:${stamp}\r\nSUMMARY:${title}\r\nEND:VEVENT\r\n` +
    'BEGIN:VTODO\r\nUID:t\r\nSUMMARY:Zettel\r\nEND:VTODO\r\nEND:VCALENDAR\r\n';
}

describe('calendar interop', { concurrency: CONCURRENCY }, () => {
  test('the subscribe links name the feed in both forms and the copy button copies it', async () => {
    await withCalendar({}, async ({ server, page, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
      await page.locator('#calendar-sync-summary').click();
      const host = new URL(server.url).host;
      assert.equal(await page.locator('#calendar-webcal').getAttribute('href'), `webcal://${host}/calendar.ics`);
      assert.equal(await page.locator('#calendar-https').getAttribute('href'), `${server.url}/calendar.ics`);
      assert.match(await page.locator('.calendar-hint').textContent(), /Kalender Ihres Telefons/);
      await page.locator('#calendar-copy').click();
      await eventually(async () => (await page.evaluate(() => navigator.clipboard.readText())) === `${server.url}/calendar.ics`,
        { message: 'link copied' });
      // The feed behind the link is the calendar.
      const feed = await fetch(`${server.url}/calendar.ics`);
      assert.equal(feed.headers.get('content-type'), 'text/calendar; charset=utf-8');
    });
  });

  test('an imported file shows its summary and its events in the agenda', async () => {
    await withCalendar({}, async ({ server, page }) => {
      await page.locator('#calendar-import-file').setInputFiles({
        name: 'schule.ics', mimeType: 'text/calendar', buffer: Buffer.from(icsIn(1, 'Projekttag')),
      });
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#toasts .toast'))
        .some((t) => t.textContent === 'Kalenderimport: 1 neu, 0 geändert, 0 entfernt, 1 übersprungen (1 Aufgabe (VTODO))'),
      null, { timeout: 10000 });
      await eventually(async () => (await page.locator('#agenda').textContent()).includes('Projekttag'), { message: 'event in the agenda' });
      assert.equal(server.readState().events[0].source, 'ics:schule');
    });
  });

  test('a subscription that cannot be fetched is listed with its failure', async () => {
    await withCalendar({ ORVANE_ICS_SUBSCRIPTIONS: 'Abfall=http://127.0.0.1:9/abfall.ics' }, async ({ page }) => {
      await eventually(async () => (await page.locator('#calendar-sync-summary').textContent()) === 'Kalender abonnieren · 1 Abo · 1 gestört',
        { message: 'summary names the failing subscription' });
      await page.locator('#calendar-sync-summary').click();
      const item = page.locator('.calendar-subscription[data-key="abfall"]');
      assert.match(await item.textContent(), /^Abfall · zuletzt .* · nicht erreichbar/);
    });
  });
});
