// The dashboard in a family's hands, with a year of household data: on a phone no list takes
// the page's scrolling and each shows its first rows with "Alle anzeigen (N)" opening a sheet;
// a ticked row keeps its place and can be undone; a keyboard move of a card is sent once; the
// shopping list works offline across a closed page; the desktop HUD uses the screen's height;
// the dialog names an impossible date; voice controls say what is missing; the clock follows
// the household's zone; a delete survives a reload inside its undo time.
// Usage: node family.test.mjs <server binary>. Exits 77 (skip) without Chromium.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CONCURRENCY, TIMEZONE, acquireBrowserSlot, eventually, openDashboard, outputDir, scenarioBinary, startServer, waitForState,
} from './harness.mjs';
import { householdState } from './household.mjs';

process.env.TZ = TIMEZONE;
const BINARY = scenarioBinary();
const DESKTOP = { viewport: { width: 1440, height: 900 } };
const PHONE = { viewport: { width: 390, height: 844 }, mobile: true };
const SHOTS = process.env.ORVANE_SHOTS_DIR || outputDir();

async function withHousehold({ browser = DESKTOP, theme = 'orvane', view = 'home', initialState = householdState(), env = {} } = {}, fn) {
  const release = await acquireBrowserSlot();
  let server = null;
  let dash = null;
  try {
    server = await startServer(BINARY, { initialState, env: { HOME_AUTOMATION_INTERVAL: '0', ...env } });
    dash = await openDashboard(server, {
      ...browser,
      initScript: ([t, v]) => {
        localStorage.setItem('orvane-ui-theme', t);
        localStorage.setItem('orvane-clean-view', v);
      },
      initScriptArg: [theme, view],
    });
    // The year of data holds reminders that fell due this morning; their alert is put aside
    // (folded into a small button) so that the page underneath can be measured and used.
    const fold = dash.page.locator('#reminder-alert .reminder-alert-fold');
    await fold.waitFor({ state: 'visible', timeout: 5000 }).then(() => fold.click(), () => {});
    await fn({ server, page: dash.page, dash });
    assert.deepEqual(dash.pageErrors, [], 'the page threw uncaught errors');
  } catch (err) {
    if (server) err.message += `\n--- server log (tail) ---\n${server.log().slice(-2000)}`;
    throw err;
  } finally {
    if (dash) await dash.close();
    if (server) {
      await server.stop();
      server.cleanup();
    }
    release();
  }
}

const findById = (items, id) => items.find((item) => item.id === id);
const rowIds = (page, list) => page.$$eval(`${list} > li[data-id]`, (lis) => lis.map((li) => li.dataset.id));

// Scrolls by distance px with the pointer at (x, y): a list that scrolls inside its panel takes
// the scroll there (as it takes a finger's swipe) and the page does not move.
async function scrollAt(page, x, y, distance) {
  await page.mouse.move(Math.round(x), Math.round(y));
  await page.mouse.wheel(0, distance);
}

// The lists of each clean view and of the HUD page.
const LISTS = {
  calendar: ['#agenda', '#reminder-list'],
  tasks: ['#task-list'],
  kanban: ['#column-inbox'],
  food: ['#grocery-list', '#meal-days', '#recipe-list'],
  knowledge: ['#document-list', '#activity-list'],
};

describe('a family on a phone', { concurrency: CONCURRENCY }, () => {
  for (const theme of ['orvane', 'apple']) {
    test(`${theme}: a scroll in the middle of every list moves the page, and the first rows lead to the full list`, async () => {
      await withHousehold({ browser: PHONE, theme, view: 'food' }, async ({ page }) => {
        const views = theme === 'apple' ? Object.keys(LISTS) : ['hud'];
        for (const view of views) {
          if (theme === 'apple') await page.locator(`.nav-item[data-view-target="${view}"]`).click();
          const lists = theme === 'apple' ? LISTS[view] : Object.values(LISTS).flat();
          for (const list of lists) {
            const el = page.locator(list);
            await el.evaluate((node) => node.scrollIntoView({ block: 'start' }));
            await page.evaluate(() => window.scrollBy(0, -120));
            const box = await el.boundingBox();
            assert.ok(box && box.height > 40, `${list} is shown`);
            const before = await page.evaluate((sel) => ({
              y: window.scrollY, inner: document.querySelector(sel).scrollTop,
              room: document.documentElement.scrollHeight - window.innerHeight - window.scrollY,
            }), list);
            assert.ok(before.room > 60, `${list}: the page can still scroll`);
            await scrollAt(page, 195, Math.min(box.y + box.height / 2, 700), 250);
            await sleep(150);
            const after = await page.evaluate((sel) => ({ y: window.scrollY, inner: document.querySelector(sel).scrollTop }), list);
            assert.ok(after.y - before.y >= Math.min(150, before.room - 1), `${theme} ${view} ${list}: the page moved ${after.y - before.y} px`);
            assert.equal(after.inner, before.inner, `${list} scrolled inside`);
          }
        }
        if (theme === 'apple') await page.locator('.nav-item[data-view-target="food"]').click();
        await page.screenshot({ path: path.join(SHOTS, `${theme}-phone-food.png`) });

        // The grocery list: five rows, "Alle anzeigen (N)" right under them, the sheet lists all.
        const total = await page.evaluate(() => window.orvane.state().groceries.length);
        assert.ok(total > 100);
        const more = page.locator('#grocery-list .show-all');
        assert.equal(await more.textContent(), `Alle anzeigen (${total})`);
        assert.equal((await rowIds(page, '#grocery-list')).length, 5);
        const lastRow = await page.locator('#grocery-list > li[data-id]').last().boundingBox();
        const moreBox = await more.boundingBox();
        assert.ok(moreBox.y - (lastRow.y + lastRow.height) < 40, 'the control sits right under the first rows');
        await page.evaluate(() => window.scrollTo(0, 600));
        await more.click();
        await eventually(async () => (await rowIds(page, '#grocery-list')).length === total, { message: 'every item in the sheet' });
        assert.equal(await page.locator('#panel-meals').isVisible(), false, 'the sheet is a view of its own');
        await page.screenshot({ path: path.join(SHOTS, `${theme}-phone-grocery-sheet.png`) });
        await page.locator('#panel-groceries .sheet-back').click();
        await eventually(async () => (await rowIds(page, '#grocery-list')).length === 5, { message: 'back to the first rows' });
        assert.equal(await page.locator('#panel-meals').isVisible(), true);
        assert.ok(await page.evaluate(() => window.scrollY) > 0, 'back in the page, not at its top');
        // The browser's back button closes a sheet too.
        await more.click();
        await page.goBack();
        await eventually(async () => (await rowIds(page, '#grocery-list')).length === 5, { message: 'back button closed the sheet' });
      });
    });
  }

  test('offline: two items added and one ticked survive a closed page and reach the server exactly once', async () => {
    const release = await acquireBrowserSlot();
    const initialState = { groceries: [
      { id: 'grocery_milk', name: 'Milch', checked: false, createdAt: '2026-01-05T09:00:00+01:00' },
      { id: 'grocery_eggs', name: 'Eier', checked: false, createdAt: '2026-01-05T09:00:00+01:00' },
    ] };
    const server = await startServer(BINARY, { initialState, env: { HOME_AUTOMATION_INTERVAL: '0' } });
    const dash = await openDashboard(server, { ...PHONE, initScript: () => localStorage.setItem('orvane-clean-view', 'food') });
    const { context, page } = dash;
    try {
      // The service worker takes the page and keeps its files and, from the next poll, the state.
      await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
      await eventually(() => page.evaluate(() => Boolean(navigator.serviceWorker.controller)), { message: 'service worker in control' });
      await page.evaluate(() => window.orvane.refresh());
      const manifest = await page.evaluate(async () => (await fetch('/manifest.webmanifest')).headers.get('Content-Type'));
      assert.match(manifest, /^application\/manifest\+json/);

      await server.stop();
      await page.locator('#grocery-list li[data-id="grocery_milk"] input.tick').check();
      await eventually(() => page.locator('#offline-banner').isVisible(), { message: 'offline banner' });
      for (const name of ['Brot', 'Kaffee']) {
        await page.locator('[data-add="grocery"]').click();
        await page.locator('#field-name').fill(name);
        await page.locator('#entity-form button[type="submit"]').click();
        await eventually(() => page.locator('#grocery-list li', { hasText: name }).count(), { message: `${name} listed offline` });
      }
      await page.close();

      // Reopened from the home screen with the server still away: the last state and the queue.
      const again = await context.newPage();
      await again.goto(server.url);
      await eventually(() => again.locator('#offline-banner').isVisible(), { message: 'reopened offline' });
      await eventually(async () => (await again.locator('#grocery-list li', { hasText: 'Kaffee' }).count()) === 1, { message: 'queued add shown after reopening' });
      assert.equal(await again.locator('#grocery-list li[data-id="grocery_milk"] input.tick').isChecked(), true);
      await again.screenshot({ path: path.join(SHOTS, 'orvane-phone-offline.png') });

      await server.restart();
      await again.evaluate(() => window.orvane.refresh());
      const stored = await eventually(() => {
        const g = server.readState().groceries;
        return g.length === 4 && findById(g, 'grocery_milk').checked === true && g;
      }, { timeout: 20000, message: 'queue replayed' });
      assert.deepEqual(stored.map((g) => g.name).sort(), ['Brot', 'Eier', 'Kaffee', 'Milch']);
      assert.equal(findById(stored, 'grocery_eggs').checked, false);
      await eventually(() => again.evaluate(() => localStorage.getItem('orvane-offline-queue') === '[]'), { message: 'queue emptied' });
      // Another poll and a reload send nothing again.
      await again.reload();
      await waitForState(again);
      await sleep(500);
      assert.equal(server.readState().groceries.length, 4);
    } finally {
      await dash.close();
      await server.stop();
      server.cleanup();
      release();
    }
  });

  test('offline: a tick of an item deleted meanwhile is reported, not sent', async () => {
    const initialState = { groceries: [{ id: 'grocery_salt', name: 'Salz', checked: false, createdAt: '2026-01-05T09:00:00+01:00' }] };
    await withHousehold({ browser: PHONE, initialState }, async ({ server, page }) => {
      await server.stop();
      await page.locator('#grocery-list li[data-id="grocery_salt"] input.tick').check();
      await server.restart();
      const r = await server.api('DELETE', '/api/groceries/grocery_salt');
      assert.equal(r.status, 200);
      await page.evaluate(() => window.orvane.refresh());
      await eventually(() => page.locator('.toast', { hasText: '„Salz“ wurde inzwischen entfernt – Abhaken nicht übertragen' }).count(),
        { message: 'conflict shown' });
      assert.deepEqual(server.readState().groceries, [], 'the deleted item did not come back');
    });
  });
});

describe('a family at the desktop', { concurrency: CONCURRENCY }, () => {
  test('a ticked grocery and task keep their places, crossed out, and "Rückgängig" restores them', async () => {
    await withHousehold({}, async ({ server, page }) => {
      for (const [list, route, key, on] of [['#grocery-list', 'groceries', 'checked', true], ['#task-list', 'tasks', 'status', 'done']]) {
        const before = await rowIds(page, list);
        const id = before[2];
        await page.locator(`${list} li[data-id="${id}"] input.tick`).check();
        await eventually(() => findById(server.readState()[route], id)[key] === on, { message: `${route} ticked on the server` });
        await eventually(async () => (await page.locator(`${list} li[data-id="${id}"].done`).count()) === 1, { message: 'crossed out' });
        assert.equal((await rowIds(page, list)).indexOf(id), 2, `${route}: the ticked row stays third`);
        await page.locator('.toast', { hasText: 'RÜCKGÄNGIG' }).last().getByRole('button', { name: 'Rückgängig' }).click();
        await eventually(() => findById(server.readState()[route], id)[key] !== on, { message: `${route} unticked again` });
        await eventually(async () => (await page.locator(`${list} li[data-id="${id}"]:not(.done)`).count()) === 1, { message: 'restored' });
        assert.equal((await rowIds(page, list)).indexOf(id), 2);
      }
    });
  });

  test('a card moved by keyboard is sent once, on Enter; Escape sends nothing', async () => {
    await withHousehold({}, async ({ server, page }) => {
      // Skip links reach the board in a few Tabs.
      let tabs = 0;
      for (; tabs < 15; tabs++) {
        await page.keyboard.press('Tab');
        if (await page.evaluate(() => document.activeElement.getAttribute('href') === '#panel-kanban')) break;
      }
      assert.ok(tabs < 15, 'a skip link to the board');
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'panel-kanban');
      const posts = [];
      page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/kanban')) posts.push(r.postDataJSON()); });
      const card = () => page.locator('#board [data-id="card_h0005"]');
      await card().locator('.card-move').focus();
      await page.keyboard.press('Enter');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Escape');
      await sleep(300);
      assert.equal(posts.length, 0, 'Escape cancels');
      assert.equal(await card().locator('.card-move').textContent(), 'Spalte: Eingang ▾');
      await card().locator('.card-move').focus();
      await page.keyboard.press('Enter');
      for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
      await sleep(300);
      assert.equal(posts.length, 0, 'arrow keys only choose');
      await page.keyboard.press('Enter');
      await eventually(() => findById(server.readState().kanban, 'card_h0005').column === 'waiting', { message: 'card in "waiting"' });
      await eventually(() => page.locator('#board .column[data-column="waiting"] [data-id="card_h0005"]').count(), { message: 'drawn there' });
      await page.keyboard.press('Tab');
      await sleep(300);
      assert.equal(posts.length, 1, `one save, got ${posts.length}`);
      assert.equal(posts[0].column, 'waiting');
    });
  });

  test('HUD panels use the screen height; long titles are clamped; both themes are photographed', async () => {
    const state = householdState();
    state.tasks[0].title = 'Sehr lang '.repeat(200);
    state.tasks[0].status = 'open';
    await withHousehold({ initialState: state }, async ({ page }) => {
      for (const id of ['panel-tasks', 'panel-groceries', 'panel-kanban']) {
        const box = await page.locator(`#${id}`).boundingBox();
        assert.ok(box.height >= 0.8 * 900, `${id} is ${Math.round(box.height)} px tall`);
      }
      const column = await page.locator('#column-inbox').boundingBox();
      const card = await page.locator('#column-inbox .card-item').first().boundingBox();
      assert.ok(column.height / card.height >= 4, `a column shows ${(column.height / card.height).toFixed(1)} cards`);
      const row = page.locator(`#task-list li[data-id="${state.tasks[0].id}"]`);
      assert.ok((await row.boundingBox()).height < 180, 'a 2,000-character title stays within three lines');
      await row.getByRole('button', { name: 'Ganzer Text' }).click();
      assert.ok((await row.boundingBox()).height > 300, 'opened, the row shows the whole title');
      await page.screenshot({ path: path.join(SHOTS, 'orvane-desktop.png') });
      await page.locator('[data-theme-target="apple"]:visible').first().click();
      for (const view of ['home', 'food', 'kanban']) {
        await page.locator(`.nav-item[data-view-target="${view}"]`).click();
        await page.screenshot({ path: path.join(SHOTS, `apple-desktop-${view}.png`) });
      }
    });
  });
});

describe('smaller faults', { concurrency: CONCURRENCY }, () => {
  test('an impossible date is named by the dialog and nothing is sent', async () => {
    await withHousehold({ initialState: {} }, async ({ page }) => {
      let sent = 0;
      page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/events')) sent += 1; });
      await page.locator('[data-add="event"]').click();
      await page.locator('#field-title').fill('Zahnarzt');
      await page.locator('#field-start').fill('122026-12-21T10:00');
      await page.locator('#entity-form button[type="submit"]').click();
      await eventually(() => page.locator('.toast', { hasText: 'Ungültiges Datum im Feld „Start“' }).count(), { message: 'field named' });
      assert.equal(sent, 0);
      assert.equal(await page.locator('#entity-dialog').evaluate((d) => d.open), true);
    });
  });

  test('voice controls are disabled with one explanation; the clock and today follow the household zone', async () => {
    // The browser runs in Berlin, the household lives in Tokyo.
    const now = new Date();
    const tokyoDay = new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Tokyo' }).format(now);
    await withHousehold({ initialState: {}, env: { ORVANE_TIMEZONE: 'Asia/Tokyo' } }, async ({ page }) => {
      const mics = await page.$$eval('[data-mic]', (els) => els.map((b) => b.disabled));
      assert.ok(mics.length >= 10 && mics.every(Boolean), 'every microphone is disabled');
      assert.equal(await page.locator('#wake-switch').isDisabled(), true);
      assert.match(await page.locator('#voice-missing').textContent(), /^Spracheingabe ist nicht eingerichtet: auf dem Server fehlt .*whisper-cli/);
      assert.equal(await page.locator('#voice-missing').count(), 1);
      const tokyoClock = () => new Intl.DateTimeFormat('de-DE', { timeZone: 'Asia/Tokyo', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(new Date());
      await eventually(async () => (await page.locator('#clock').textContent()).slice(0, 5) === tokyoClock(), { message: 'the clock in Tokyo time' });
      assert.equal(await page.locator('#day-rail .rail-day.today').getAttribute('data-day'), tokyoDay);
    });
  });

  test("today's past appointments leave the agenda; a day of the rail jumps to its appointments", async () => {
    const hourAgo = new Date(Date.now() - 2 * 3600e3).toISOString();
    const later = new Date(Date.now() + 26 * 3600e3).toISOString();
    const initialState = { events: [
      { id: 'event_past', title: 'Schon vorbei', start: hourAgo, createdAt: hourAgo },
      { id: 'event_later', title: 'Morgen', start: later, createdAt: hourAgo },
    ] };
    await withHousehold({ initialState }, async ({ page }) => {
      assert.deepEqual(await rowIds(page, '#agenda'), ['event_later']);
      const key = await page.locator('#agenda li[data-id="event_later"]').getAttribute('data-day');
      await page.locator(`#day-rail [data-day="${key}"]`).click();
      assert.equal(await page.locator(`#day-rail [data-day="${key}"]`).evaluate((b) => b.classList.contains('chosen')), true);
      assert.equal(await page.locator('#agenda li[data-id="event_later"]').evaluate((li) => li.classList.contains('flash')), true);
    });
  });

  test('documents do not claim an index that is empty; disabled buttons say why and stay readable', async () => {
    await withHousehold({}, async ({ page }) => {
      // The fixture's documents claim 40 chunks each; the index of the test server is empty.
      assert.match(await page.locator('#vector-note').textContent(), /^Der Vektorindex hält 0 von 800 Chunks der Dokumente – REINDEX/);
      assert.equal(await page.locator('#document-list .tag', { hasText: 'INDEXED' }).count(), 0);
      assert.ok(await page.locator('#document-list .tag', { hasText: 'PENDING' }).count() > 0);
      for (const [id, reason] of [['btn-scout', 'Chat-Modell'], ['btn-reindex', 'Embedding-Modell'], ['btn-kanban-ai', 'Chat-Modell']]) {
        assert.equal(await page.locator(`#${id}`).isDisabled(), true);
        assert.match(await page.locator(`#${id}-reason`).textContent(), new RegExp(reason));
        assert.equal(await page.locator(`#${id}`).getAttribute('aria-describedby'), `${id}-reason`);
      }
      // Text and ground of a disabled button: at least 4.5:1.
      const ratio = await page.locator('#btn-scout').evaluate((el) => {
        const rgb = (c) => c.match(/[\d.]+/g).map(Number);
        const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
          .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
        let ground = el;
        while (ground && rgb(getComputedStyle(ground).backgroundColor)[3] === 0) ground = ground.parentElement;
        const bg = rgb(getComputedStyle(ground).backgroundColor);
        const fg = rgb(getComputedStyle(el).color);
        const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
        return (hi + 0.05) / (lo + 0.05);
      });
      assert.ok(ratio >= 4.5, `disabled button contrast ${ratio.toFixed(2)}`);
    });
  });

  test('a delete is not lost when the page is reloaded inside its undo time', async () => {
    const initialState = { tasks: [{ id: 'task_gone', title: 'Weg damit', status: 'open', createdAt: '2026-01-05T09:00:00+01:00' }] };
    await withHousehold({ initialState }, async ({ server, page }) => {
      await page.locator('#task-list li[data-id="task_gone"] .remove').click();
      await page.reload();
      await waitForState(page);
      await eventually(() => server.readState().tasks.length === 0, { message: 'delete sent on leaving the page' });
    });
  });
});
