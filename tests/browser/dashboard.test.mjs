// Dashboard tests: Debian's Chromium, headless, driving the dashboard served by the real server
// binary on a free loopback port. Each test gets its own server, data directory and browser
// profile. Usage: node dashboard.test.mjs <server binary>. Exits 77 (skip) without Chromium.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CONCURRENCY, TIMEZONE, acquireBrowserSlot, eventually, localDateTime, localDay, openDashboard, scenarioBinary, startServer, tempDir, waitForState,
} from './harness.mjs';

process.env.TZ = TIMEZONE;

const BINARY = scenarioBinary();

// ---------------------------------------------------------------------------------------------
// Which API families this build serves. A route that is not registered falls through to the
// static file server, which answers 404 "404 page not found".

async function probeRoutes() {
  const server = await startServer(BINARY);
  try {
    const served = async (method, route, body) => {
      const r = await server.api(method, route, body);
      return !(r.status === 404 && r.text === '404 page not found');
    };
    return {
      chat: await served('POST', '/api/ai/chat', { message: ' ' }),
      chatClear: await served('DELETE', '/api/chat'),
      automation: await served('POST', '/api/automation/run'),
      documents: await served('POST', '/api/documents'),
      transcribe: await served('POST', '/api/voice/transcribe'),
      debug: await served('GET', '/api/debug/export?limit=1'),
    };
  } finally {
    await server.stop();
    server.cleanup();
  }
}

const routes = await probeRoutes();
const unless = (flag, route) => (flag ? false : `${route} is not served by this build`);

// ---------------------------------------------------------------------------------------------
// Helpers

async function withDashboard({ env, initialState, seed, browser } = {}, fn) {
  const release = await acquireBrowserSlot();
  let server;
  try {
    server = await startServer(BINARY, { env, initialState });
  } catch (err) {
    release();
    throw err;
  }
  let dash = null;
  try {
    if (seed) await seed(server);
    dash = await openDashboard(server, browser);
    await fn({ server, page: dash.page, context: dash.context });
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

const textOf = (page, selector) => page.locator(selector).first().textContent();
const textsOf = (page, selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent));

// Waits for a notice with exactly this text that no earlier call has matched, so that a notice
// still on screen from a previous action does not count for the next one.
async function expectToast(page, message) {
  await page.waitForFunction((m) => {
    const hit = Array.from(document.querySelectorAll('#toasts .toast')).find((t) => t.textContent === m && !t.dataset.matched);
    if (hit) hit.dataset.matched = '1';
    return Boolean(hit);
  }, message, { timeout: 10000 });
}

// Submits the entity dialog and waits for its POST to route and the "Gespeichert" notice;
// returns what was sent.
async function submitDialog(page, route) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith(route) && r.method() === 'POST'),
    page.locator('#entity-form button[type="submit"]').click(),
  ]);
  await expectToast(page, 'Gespeichert');
  return request.postDataJSON();
}

async function post(server, route, body) {
  const r = await server.api('POST', route, body);
  assert.equal(r.status, 200, `POST ${route}: ${r.text}`);
  return r.json;
}

const findById = (items, id) => items.find((item) => item.id === id);

// The events of the server's live trace file.
function readTrace(server) {
  const file = path.join(server.dir, 'data', 'debug', 'orvane-debug.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// An RFC 3339 UTC time for a local clock time offsetDays from today.
const isoAt = (offsetDays, hours, minutes) => new Date(localDateTime(offsetDays, hours, minutes)).toISOString();

const CREATED = '2025-01-02T10:00:00+01:00';

// ---------------------------------------------------------------------------------------------

// Every suite, and every test in a suite, runs at once; the browser slots bound how many
// dashboards are open together.
describe('dashboard', { concurrency: CONCURRENCY }, () => {
  describe('views', { concurrency: CONCURRENCY }, () => {
    test('renders the stored state: sorting, 7-day window, origins, escaping and status', async () => {
      const chat = Array.from({ length: 14 }, (_, i) => ({
        id: `chat_${i + 1}`, role: i % 2 === 0 ? 'user' : 'assistant', content: `Nachricht ${i + 1}`, createdAt: CREATED,
      }));
      const initialState = {
        tasks: [
          { id: 'task_done', title: 'Altglas wegbringen', status: 'done', priority: 'high', aiManaged: false, createdAt: CREATED },
          { id: 'task_plain', title: 'Keller aufräumen', status: 'open', priority: 'normal', aiManaged: false, createdAt: CREATED },
          { id: 'task_scout', title: 'Fahrradreifen flicken', due: localDay(1), status: 'open', priority: 'normal',
            source: 'ai-scout:chat', confidence: 0.82, aiManaged: true, createdAt: CREATED },
          { id: 'task_xss', title: '<img src=x onerror="window.__injected=1">Fenster putzen', status: 'open',
            priority: 'high', aiManaged: false, createdAt: CREATED },
        ],
        events: [
          { id: 'event_past', title: 'Gestern', start: localDay(-1), allDay: true, aiManaged: false, createdAt: CREATED },
          { id: 'event_timed', title: 'Zahnarzt', start: isoAt(1, 9, 30), location: 'Praxis Mitte', allDay: false,
            aiManaged: false, createdAt: CREATED },
          { id: 'event_allday', title: 'Brückentag', start: localDay(1), allDay: true, aiManaged: true, createdAt: CREATED },
          { id: 'event_far', title: 'Sommerfest', start: localDay(10), allDay: true, aiManaged: false, createdAt: CREATED },
        ],
        groceries: [
          { id: 'grocery_milk', name: 'Milch', quantity: '2', unit: 'l', checked: false, aiManaged: false, createdAt: CREATED },
          { id: 'grocery_bread', name: 'Brot', category: 'Bäcker', checked: true, aiManaged: false, createdAt: CREATED },
        ],
        kanban: [
          { id: 'card_wait', title: 'Angebot Dachdecker', column: 'waiting', priority: 'normal', aiManaged: false, createdAt: CREATED },
        ],
        chat,
      };

      await withDashboard({ initialState }, async ({ page }) => {
        assert.equal(await page.title(), 'ORVANE // Wayfold');

        // Ollama is unreachable and no voice programs are configured.
        assert.equal(await textOf(page, '#chip-core [data-value]'), 'OLLAMA OFF');
        assert.equal(await textOf(page, '#chip-rag [data-value]'), 'NO EMBED');
        assert.equal(await textOf(page, '#chip-stt [data-value]'), 'SETUP');
        assert.equal(await textOf(page, '#chip-tts [data-value]'), 'SETUP');
        assert.equal(await textOf(page, '#model-tag'), 'LOCAL · DEGRADED');
        for (const id of ['#btn-scout', '#btn-kanban-ai', '#btn-reindex']) {
          assert.equal(await page.locator(id).isDisabled(), true, `${id} needs a model`);
        }
        for (const id of ['#btn-export', '#btn-clear-trace']) {
          assert.equal(await page.locator(id).isDisabled(), false, `${id} is enabled while the trace is on`);
        }

        // Open before done, high first, then due (no due date last).
        assert.deepEqual(await page.$$eval('#task-list li', (lis) => lis.map((li) => li.dataset.id)),
          ['task_xss', 'task_scout', 'task_plain', 'task_done']);
        assert.deepEqual(await textsOf(page, '#tasks-open, #tasks-ai, #tasks-high'), ['3', '1', '1']);
        const scout = page.locator('#task-list li[data-id="task_scout"]');
        assert.match(await scout.textContent(), /AI SCOUT.*82%.*ai-scout:chat/);
        assert.equal(await page.locator('#task-list li[data-id="task_done"] input.tick').isChecked(), true);

        // User text is shown literally, never interpreted as markup.
        const xss = page.locator('#task-list li[data-id="task_xss"] .title');
        assert.equal(await xss.textContent(), '<img src=x onerror="window.__injected=1">Fenster putzen');
        assert.equal(await page.locator('img').count(), 0);
        assert.equal(await page.evaluate(() => window.__injected), undefined);

        // Agenda: today's midnight up to 7 days ahead, sorted by start text; a date-only start
        // sorts first and shows as all-day.
        assert.deepEqual(await page.$$eval('#agenda li', (lis) => lis.map((li) => li.dataset.id)), ['event_allday', 'event_timed']);
        assert.deepEqual(await textsOf(page, '#agenda li .when b'), ['GANZTÄGIG', '09:30']);
        assert.match(await textOf(page, '#agenda li[data-id="event_timed"]'), /Praxis Mitte.*MANUAL/);
        assert.match(await textOf(page, '#agenda li[data-id="event_allday"]'), /ORVANE/);
        assert.deepEqual(await textsOf(page, '#day-rail .rail-count'), ['0', '2', '0', '0', '0', '0', '0']);
        assert.equal(await textOf(page, '#count-events'), '2');
        assert.equal(await textOf(page, '#count-tasks'), '3');
        assert.equal(await textOf(page, '#count-groceries'), '1');

        // Groceries: open first, the default category.
        assert.deepEqual(await page.$$eval('#grocery-list li', (lis) => lis.map((li) => li.dataset.id)), ['grocery_milk', 'grocery_bread']);
        assert.match(await textOf(page, '#grocery-list li[data-id="grocery_milk"]'), /2 l Milch.*Allgemein.*MANUAL/);
        assert.equal(await textOf(page, '#board .column[data-column="waiting"] header b'), '1');

        // The conversation starts with the last 12 stored turns.
        const messages = await textsOf(page, '#conversation .msg-text');
        assert.equal(messages.length, 12);
        assert.equal(messages[0], 'Nachricht 3');
        assert.equal(messages[11], 'Nachricht 14');
      });
    });

    test('an empty store shows the greeting, empty lists and the command placeholder', async () => {
      await withDashboard({}, async ({ page }) => {
        assert.deepEqual(await textsOf(page, '#conversation .msg-text'), [
          'Home-System online. Ich kann Kalender, Aufgaben, Einkauf, Rezepte, Essensplan, Erinnerungen und Kanban lokal verwalten.',
        ]);
        assert.equal(await page.locator('#command-input').getAttribute('placeholder'), 'z.B. › Orvane, trage morgen 15 Uhr Zahnarzt ein …');
        assert.equal(await textOf(page, '#source-rail'), 'LOCAL TOOL CORE');
        assert.equal(await textOf(page, '#core-mode'), 'STANDBY');
        assert.deepEqual(await textsOf(page, '#board .column header b'), ['0', '0', '0', '0', '0']);
      });
    });

    test('theme and clean view persist in local storage across reloads', async () => {
      await withDashboard({}, async ({ page }) => {
        const storage = () => page.evaluate(() => [localStorage.getItem('orvane-ui-theme'), localStorage.getItem('orvane-clean-view')]);
        assert.equal(await page.evaluate(() => document.body.dataset.theme), 'orvane');
        assert.equal(await page.locator('#panel-tasks').isVisible(), true);
        assert.equal(await page.locator('#panel-calendar').isVisible(), true);

        await page.locator('.hud-header [data-theme-target="apple"]').click();
        await page.locator('.sidebar [data-view-target="tasks"]').click();
        assert.deepEqual(await storage(), ['apple', 'tasks']);

        await page.reload();
        await waitForState(page);
        assert.equal(await page.evaluate(() => document.body.dataset.theme), 'apple');
        assert.equal(await textOf(page, '#view-title'), 'Aufgaben');
        assert.equal(await page.locator('#panel-tasks').isVisible(), true);
        assert.equal(await page.locator('#panel-calendar').isVisible(), false);
        assert.equal(await page.locator('#deck').isVisible(), false);

        await page.locator('.sidebar [data-view-target="home"]').click();
        assert.equal(await page.locator('#deck').isVisible(), true);
        assert.match(await textOf(page, '#greeting'), /^Guten (Morgen|Tag|Abend)$/);

        await page.locator('.clean-top [data-theme-target="orvane"]').click();
        assert.deepEqual(await storage(), ['orvane', 'home']);
        await page.reload();
        await waitForState(page);
        assert.equal(await page.evaluate(() => document.body.dataset.theme), 'orvane');
        assert.equal(await page.locator('#panel-calendar').isVisible(), true);
        assert.equal(await page.locator('.sidebar').isVisible(), false);
      });
    });
  });

  describe('editing', { concurrency: CONCURRENCY }, () => {
    test('a task and an event created in the dialog are stored and shown after a reload', async () => {
      await withDashboard({}, async ({ server, page }) => {
        await page.locator('[data-add="task"]').click();
        await page.locator('#field-title').fill('Wäsche aufhängen');
        await page.locator('#field-priority').selectOption('high');
        const sentTask = await submitDialog(page, '/api/tasks');
        assert.equal(await page.locator('#entity-dialog').isVisible(), false);
        assert.deepEqual(
          { title: sentTask.title, priority: sentTask.priority, status: sentTask.status, aiManaged: sentTask.aiManaged },
          { title: 'Wäsche aufhängen', priority: 'high', status: 'open', aiManaged: false });
        assert.equal('due' in sentTask, false, 'an empty date field sends no key');
        assert.equal('id' in sentTask, false, 'a new record is sent without an identifier');

        const start = localDateTime(1, 19, 30);
        await page.locator('[data-add="event"]').click();
        await page.locator('#field-title').fill('Elternabend');
        await page.locator('#field-start').fill(start);
        await page.locator('#field-location').fill('Aula');
        const sentEvent = await submitDialog(page, '/api/events');
        assert.equal(sentEvent.start, new Date(start).toISOString(), 'local time becomes UTC with milliseconds');
        assert.match(sentEvent.start, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
        assert.equal('end' in sentEvent, false);

        const stored = server.readState();
        const task = stored.tasks.find((t) => t.title === 'Wäsche aufhängen');
        assert.ok(task, 'task in the state file');
        assert.equal(task.priority, 'high');
        assert.equal(task.status, 'open');
        assert.equal('due' in task, false);
        const event = stored.events.find((e) => e.title === 'Elternabend');
        assert.ok(event, 'event in the state file');
        assert.equal(event.start, new Date(start).toISOString());
        assert.equal(event.location, 'Aula');

        await page.reload();
        await waitForState(page);
        assert.match(await textOf(page, `#task-list li[data-id="${task.id}"]`), /Wäsche aufhängen.*HIGH/);
        assert.match(await textOf(page, `#agenda li[data-id="${event.id}"]`), /19:30.*Elternabend.*Aula/);
      });
    });

    test('a refused save shows the server text and keeps the dialog open', async () => {
      await withDashboard({}, async ({ server, page }) => {
        await page.locator('[data-add="grocery"]').click();
        await page.locator('#field-name').fill('   ');
        await page.locator('#entity-form button[type="submit"]').click();
        await expectToast(page, 'Name fehlt');
        assert.equal(await page.locator('#entity-dialog').isVisible(), true);
        assert.deepEqual(server.readState().groceries, []);
      });
    });

    test('recipe lines and a meal with a chosen recipe are sent in the stored form', async () => {
      await withDashboard({}, async ({ server, page }) => {
        await page.locator('[data-add="recipe"]').click();
        await page.locator('#field-title').fill('Pfannkuchen');
        await page.locator('#field-prepMinutes').fill('25');
        await page.locator('#field-ingredients').fill('250 | g | Mehl\n\n3 | Stück | Eier | frisch\nPrise Salz');
        await page.locator('#field-steps').fill('Verrühren\n\n Ausbacken ');
        await page.locator('#field-tags').fill('süß, schnell,');
        const sent = await submitDialog(page, '/api/recipes');
        assert.deepEqual(sent.ingredients, [
          { quantity: '250', unit: 'g', name: 'Mehl' },
          { quantity: '3', unit: 'Stück', name: 'Eier | frisch' },
          { name: 'Prise Salz' },
        ]);
        assert.deepEqual(sent.steps, ['Verrühren', 'Ausbacken']);
        assert.deepEqual(sent.tags, ['süß', 'schnell']);
        assert.equal(sent.servings, 2);
        assert.equal(sent.prepMinutes, 25);
        const recipe = server.readState().recipes.find((r) => r.title === 'Pfannkuchen');
        assert.ok(recipe);

        await page.locator('[data-add="meal"]').click();
        assert.equal(await page.locator('#field-date').inputValue(), localDay(0));
        assert.equal(await page.locator('#field-meal').inputValue(), 'dinner');
        assert.equal(await page.locator('#field-servings').inputValue(), '2');
        await page.locator('#field-recipeId').selectOption(recipe.id);
        const meal = await submitDialog(page, '/api/meal-plans');
        assert.deepEqual({ date: meal.date, meal: meal.meal, recipeId: meal.recipeId, title: meal.title, servings: meal.servings },
          { date: localDay(0), meal: 'dinner', recipeId: recipe.id, title: 'Pfannkuchen', servings: 2 });
        await eventually(async () => (await textOf(page, '#meal-days .meal-day.today')).includes('Pfannkuchen'), { message: 'meal shown today' });
        assert.match(await textOf(page, '#meal-days .meal-day.today'), /ABEND.*Pfannkuchen.*2 Portionen/);
      });
    });

    test('ticking sends the whole record back with the changed flag', async () => {
      const cases = [
        { list: 'tasks', route: '/api/tasks', listSelector: '#task-list', record: { title: 'Rasen mähen', priority: 'normal', notes: 'hinten auch' },
          read: (r) => r.status, on: 'done', off: 'open' },
        { list: 'groceries', route: '/api/groceries', listSelector: '#grocery-list', record: { name: 'Kaffee', quantity: '1', unit: 'Pck', category: 'Frühstück' },
          read: (r) => r.checked, on: true, off: false },
        { list: 'reminders', route: '/api/reminders', listSelector: '#reminder-list', record: { title: 'Müll', at: isoAt(2, 7, 0), notes: 'gelbe Tonne' },
          read: (r) => r.done, on: true, off: false },
      ];
      const seeded = {};
      await withDashboard({
        seed: async (server) => { for (const c of cases) seeded[c.list] = await post(server, c.route, c.record); },
      }, async ({ server, page }) => {
        for (const c of cases) {
          const stored = seeded[c.list];
          const box = page.locator(`${c.listSelector} li[data-id="${stored.id}"] input.tick`);
          for (const [state, expected] of [[true, c.on], [false, c.off]]) {
            const [request] = await Promise.all([
              page.waitForRequest((r) => r.url().endsWith(c.route) && r.method() === 'POST'),
              state ? box.check() : box.uncheck(),
            ]);
            const body = request.postDataJSON();
            assert.equal(body.id, stored.id, `${c.list}: same identifier`);
            assert.equal(body.createdAt, stored.createdAt, `${c.list}: creation time sent back`);
            for (const [key, value] of Object.entries(c.record)) assert.equal(body[key], value, `${c.list}: ${key} sent back`);
            const record = await eventually(() => {
              const r = findById(server.readState()[c.list], stored.id);
              return r && c.read(r) === expected && r;
            }, { message: `${c.list} ${state ? 'ticked' : 'unticked'} in the state file` });
            assert.equal(record.createdAt, stored.createdAt);
            await eventually(async () => (await box.isChecked()) === state, { message: 'box redrawn' });
          }
        }
      });
    });

    test('dropping an AI-managed card on another column pins it as manual', async () => {
      await withDashboard({
        seed: async (server) => {
          await post(server, '/api/kanban', { id: 'card_ai', title: 'Keller sortieren', notes: 'Regale', column: 'inbox',
            priority: 'high', aiManaged: true, source: 'orvane-kanban', confidence: 0.7 });
        },
      }, async ({ server, page }) => {
        const card = page.locator('#board [data-id="card_ai"]');
        assert.match(await card.textContent(), /AI 70%/);
        const before = findById(server.readState().kanban, 'card_ai');
        await card.dragTo(page.locator('#board .column[data-column="doing"]'));
        await expectToast(page, 'Karte manuell fixiert');
        const after = await eventually(() => {
          const c = findById(server.readState().kanban, 'card_ai');
          return c && c.column === 'doing' && c;
        }, { message: 'card moved in the state file' });
        assert.deepEqual(
          { aiManaged: after.aiManaged, source: after.source, title: after.title, notes: after.notes, priority: after.priority, createdAt: after.createdAt },
          { aiManaged: false, source: 'manual-override', title: 'Keller sortieren', notes: 'Regale', priority: 'high', createdAt: before.createdAt });
        await eventually(async () => (await page.locator('#board .column[data-column="doing"] [data-id="card_ai"]').count()) === 1,
          { message: 'card redrawn in its new column' });
        assert.match(await textOf(page, '#board [data-id="card_ai"]'), /MANUAL/);
      });
    });

    test('delete buttons hide the item at once, can be undone, and delete after the pause', async () => {
      const cases = [
        { list: 'tasks', route: '/api/tasks', selector: '#task-list', record: { title: 'Weg damit' }, notice: 'Aufgabe entfernt' },
        { list: 'events', route: '/api/events', selector: '#agenda', record: { title: 'Absage', start: localDay(2) }, notice: 'Termin entfernt' },
        { list: 'groceries', route: '/api/groceries', selector: '#grocery-list', record: { name: 'Zucker' }, notice: 'Eintrag entfernt' },
        { list: 'recipes', route: '/api/recipes', selector: '#recipe-list', record: { title: 'Alt' }, notice: 'Rezept entfernt' },
        { list: 'kanban', route: '/api/kanban', selector: '#board', record: { title: 'Karte weg' }, notice: 'Karte entfernt' },
        { list: 'reminders', route: '/api/reminders', selector: '#reminder-list', record: { title: 'Weg', at: isoAt(3, 8, 0) }, notice: 'Erinnerung entfernt' },
        { list: 'mealPlans', route: '/api/meal-plans', selector: '#meal-days', record: { date: localDay(1), meal: 'lunch', title: 'Suppe' }, notice: 'Plan entfernt' },
      ];
      const seeded = {};
      let kept;
      await withDashboard({
        // An id that needs URL encoding shows that the path segment is encoded.
        seed: async (server) => {
          for (const c of cases) seeded[c.list] = await post(server, c.route, { id: `${c.list} #1?ä`, ...c.record });
          kept = await post(server, '/api/groceries', { name: 'Salz' });
        },
      }, async ({ server, page }) => {
        const row = (selector, id) => page.locator(`${selector} [data-id="${id}"]`);
        for (const c of cases) {
          const remove = row(c.selector, seeded[c.list].id).locator('.remove').first();
          assert.match(await remove.getAttribute('aria-label'), /„.+“ entfernen$/, `${c.list}: the button names its item`);
          await remove.click();
          assert.equal(await row(c.selector, seeded[c.list].id).count(), 0, `${c.list}: row hidden at once`);
        }
        await row('#grocery-list', kept.id).locator('.remove').click();
        await page.locator('#toasts .toast', { hasText: '„Salz“ wird entfernt' }).locator('button', { hasText: 'RÜCKGÄNGIG' }).click();
        assert.equal(await row('#grocery-list', kept.id).count(), 1, 'undone delete shows the row again');
        for (const c of cases) {
          await expectToast(page, c.notice);
          await eventually(() => !findById(server.readState()[c.list], seeded[c.list].id), { message: `${c.list} deleted from the state file` });
        }
        await sleep(1000);
        assert.ok(findById(server.readState().groceries, kept.id), 'the undone delete was never sent');
        assert.equal(await row('#grocery-list', kept.id).count(), 1);
      });
    });
  });

  describe('chat', { concurrency: CONCURRENCY }, () => {
    test('a command shows the answer, or the failure, and keeps the page working', async () => {
      await withDashboard({}, async ({ server, page }) => {
        await page.evaluate(() => {
          window.__modes = [];
          const el = document.querySelector('#core-mode');
          new MutationObserver(() => window.__modes.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
        });
        const modes = () => page.evaluate(() => window.__modes.filter((m, i, all) => i === 0 || all[i - 1] !== m));
        const input = page.locator('#command-input');
        await input.fill('Was steht morgen an?');
        const [response] = await Promise.all([
          page.waitForResponse((r) => r.url().endsWith('/api/ai/chat')),
          input.press('Enter'),
        ]);
        assert.equal(await input.inputValue(), '');
        const sent = response.request().postDataJSON();
        assert.deepEqual(sent, { message: 'Was steht morgen an?' });
        const reply = page.locator('#conversation .msg-assistant').last();
        await eventually(async () => !(await reply.textContent()).includes('Agent → Tool wählen'), { message: 'placeholder replaced' });
        const userMessages = await textsOf(page, '#conversation .msg-user .msg-text');
        assert.deepEqual(userMessages, ['Was steht morgen an?']);

        if (routes.chat) {
          // The LLM server is down: the agent answers in degraded mode.
          const answer = await response.json();
          assert.equal(answer.mode, 'degraded');
          assert.equal(await reply.locator('.msg-text').textContent(), answer.reply);
          assert.equal(await reply.locator('.msg-label').textContent(), 'ORVANE');
          const rail = await textsOf(page, '#source-rail .rail-chip');
          assert.equal(rail[0], 'LOCAL TOOL CORE');
          if (answer.traceId) assert.equal(rail[1], `TRACE ${answer.traceId.slice(-12).toUpperCase()}`);
          await eventually(async () => (await textOf(page, '#core-mode')) === 'STANDBY', { message: 'core mode settles' });
          assert.deepEqual(await modes(), ['THINKING', 'READY', 'STANDBY']);
          // The stored turns come back as the initial conversation.
          await page.reload();
          await waitForState(page);
          assert.deepEqual(await textsOf(page, '#conversation .msg-text'), ['Was steht morgen an?', answer.reply]);
        } else {
          assert.equal(response.status(), 404);
          assert.equal(await reply.locator('.msg-text').textContent(), 'Systemfehler: 404 page not found');
          assert.deepEqual(await modes(), ['THINKING', 'STANDBY']);
        }

        // The page is still usable after the command.
        await page.locator('[data-add="task"]').click();
        await page.locator('#field-title').fill('Nach dem Chat');
        await page.locator('#entity-form button[type="submit"]').click();
        await expectToast(page, 'Gespeichert');
        await eventually(() => server.readState().tasks.some((t) => t.title === 'Nach dem Chat'), { message: 'task saved after chat' });
      });
    });

    test('a second command while one runs is refused locally; Shift+Enter makes a new line', async () => {
      await withDashboard({}, async ({ page }) => {
        const input = page.locator('#command-input');
        await input.fill('Zeile eins');
        await input.press('Shift+Enter');
        await input.pressSequentially('Zeile zwei');
        assert.equal(await input.inputValue(), 'Zeile eins\nZeile zwei');

        let release;
        const gate = new Promise((resolve) => { release = resolve; });
        const chatRequests = [];
        await page.route('**/api/ai/chat', async (route) => {
          chatRequests.push(route.request().postDataJSON());
          await gate;
          await route.continue();
        });
        await input.press('Enter');
        await eventually(() => chatRequests.length === 1, { message: 'first command sent' });
        assert.equal(await textOf(page, '#core-mode'), 'THINKING');
        assert.equal(await textOf(page, '#conversation .msg-assistant:last-child .msg-text'), 'Agent → Tool wählen → JSON validieren → ausführen …');

        await input.fill('Noch etwas');
        await input.press('Enter');
        await expectToast(page, 'ORVANE verarbeitet bereits einen Befehl');
        assert.equal(await input.inputValue(), 'Noch etwas', 'the refused text stays in the field');
        release();
        await eventually(async () => !(await textOf(page, '#conversation .msg-assistant:last-child .msg-text')).startsWith('Agent →'),
          { message: 'first command answered' });
        assert.deepEqual(chatRequests, [{ message: 'Zeile eins\nZeile zwei' }]);
        await page.unroute('**/api/ai/chat');
      });
    });

    test('CLEAR CHAT empties the conversation and the stored chat', { skip: unless(routes.chatClear, 'DELETE /api/chat') }, async () => {
      const initialState = {
        chat: [{ id: 'chat_1', role: 'user', content: 'Hallo', createdAt: CREATED }, { id: 'chat_2', role: 'assistant', content: 'Hi', createdAt: CREATED }],
      };
      await withDashboard({ initialState }, async ({ server, page }) => {
        assert.deepEqual(await textsOf(page, '#conversation .msg-text'), ['Hallo', 'Hi']);
        await page.locator('#btn-clear-chat').click();
        await expectToast(page, 'Chatverlauf geleert');
        assert.deepEqual(await textsOf(page, '#conversation .msg-text'),
          ['Command channel bereinigt. Home-Daten, Kalender, Aufgaben und RAG bleiben unverändert.']);
        assert.equal(await textOf(page, '#conversation .msg-label'), 'ORVANE // COMMIT');
        assert.deepEqual(server.readState().chat, []);
      });
    });
  });

  describe('maintenance', { concurrency: CONCURRENCY }, () => {
    test('RUN HOME AUTOMATION reports the counts of the run', { skip: unless(routes.automation, 'POST /api/automation/run') }, async () => {
      await withDashboard({}, async ({ page }) => {
        const button = page.locator('#btn-automation');
        let release;
        const gate = new Promise((resolve) => { release = resolve; });
        await page.route('**/api/automation/run', async (route) => { await gate; await route.continue(); });
        const responded = page.waitForResponse((r) => r.url().endsWith('/api/automation/run'));
        await button.click();
        await eventually(async () => (await button.textContent()) === 'SYNCHRONIZING' && (await button.isDisabled()),
          { message: 'progress word while running' });
        release();
        const result = await (await responded).json();
        await expectToast(page, `Einkauf ${result.groceries} · Reminder ${result.reminders} · Kanban ${result.kanban}`);
        await eventually(async () => (await button.textContent()) === 'RUN HOME AUTOMATION' && !(await button.isDisabled()),
          { message: 'button restored' });
      });
    });

    test('EXPORT DEBUG downloads the export; CLEAR TRACE asks first', { skip: unless(routes.debug, 'GET /api/debug/export') }, async () => {
      await withDashboard({}, async ({ page }) => {
        const [download, request] = await Promise.all([
          page.waitForEvent('download'),
          page.waitForRequest((r) => r.url().includes('/api/debug/export')),
          page.locator('#btn-export').click(),
        ]);
        await expectToast(page, 'Debug-Export wird erstellt');
        assert.equal(new URL(request.url()).searchParams.get('limit'), '10000');
        assert.equal(download.suggestedFilename(), 'orvane-debug.json');
        const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
        assert.equal(exported.manifest.schema, 'orvane.debug.export.v2');
        assert.ok(Array.isArray(exported.events));

        const deletes = [];
        page.on('request', (r) => { if (r.method() === 'DELETE' && r.url().endsWith('/api/debug')) deletes.push(r); });
        page.once('dialog', (dialog) => dialog.dismiss());
        await page.locator('#btn-clear-trace').click();
        await sleep(300);
        assert.equal(deletes.length, 0, 'nothing is cleared without confirmation');

        let question = '';
        page.once('dialog', (dialog) => { question = dialog.message(); dialog.accept(); });
        await page.locator('#btn-clear-trace').click();
        await expectToast(page, 'Debug-Trace geleert');
        assert.equal(question, 'Nur den Debug-Trace löschen? Home-Daten und Chat bleiben erhalten.');
        assert.equal(deletes.length, 1);
      });
    });

    test('with the trace off, EXPORT DEBUG and CLEAR TRACE are disabled', async () => {
      await withDashboard({ env: { ORVANE_DEBUG_TRACE: 'false' } }, async ({ page }) => {
        assert.equal(await textOf(page, '#chip-trace [data-value]'), 'OFF');
        assert.equal(await page.locator('#btn-export').isDisabled(), true);
        assert.equal(await page.locator('#btn-clear-trace').isDisabled(), true);
        assert.equal(await page.locator('#btn-automation').isDisabled(), false);
      });
    });

    test('an unreachable server turns CORE offline and keeps the last state', async () => {
      await withDashboard({
        seed: async (server) => { await post(server, '/api/tasks', { id: 'task_keep', title: 'Bleibt sichtbar' }); },
      }, async ({ server, page }) => {
        await page.reload();
        await waitForState(page);
        assert.equal(await page.locator('#task-list [data-id="task_keep"]').count(), 1);
        await server.stop();
        // The next poll (every 9 seconds) finds no server.
        await eventually(async () => (await textOf(page, '#chip-core [data-value]')) === 'OFFLINE', { timeout: 15000, interval: 200, message: 'CORE OFFLINE' });
        assert.equal(await page.locator('#task-list [data-id="task_keep"]').count(), 1);
        const box = page.locator('#task-list [data-id="task_keep"] input.tick');
        await box.click();
        // In German, not the browser's "Failed to fetch"; the box shows again what is stored.
        await expectToast(page, 'Server nicht erreichbar');
        await eventually(async () => !(await box.isChecked()), { message: 'box back to the stored state' });
      });
    });
  });

  describe('documents', { concurrency: CONCURRENCY }, () => {
    test('an upload without a reachable LLM server is stored as text and can be deleted', { skip: unless(routes.documents, 'POST /api/documents') }, async () => {
      await withDashboard({}, async ({ server, page }) => {
        const [request] = await Promise.all([
          page.waitForRequest((r) => r.url().endsWith('/api/documents') && r.method() === 'POST'),
          page.locator('#file-input').setInputFiles({ name: 'notiz.txt', mimeType: 'text/plain', buffer: Buffer.from('Heizung entlüften vor dem Winter.\n') }),
        ]);
        assert.match(request.headers()['content-type'], /^multipart\/form-data/);
        await expectToast(page, 'Dokument wird lokal indexiert …');
        await expectToast(page, 'Text gespeichert, Indexierung fehlgeschlagen');
        const doc = await eventually(() => server.readState().documents.find((d) => d.name === 'notiz.txt'), { message: 'document stored' });
        await eventually(async () => (await page.locator(`#document-list [data-id="${doc.id}"]`).count()) === 1, { message: 'document listed' });
        assert.match(await textOf(page, `#document-list [data-id="${doc.id}"]`), /TXT.*notiz\.txt.*0 CHUNKS.*PENDING/);

        await page.locator(`#document-list [data-id="${doc.id}"] .remove`).click();
        await expectToast(page, 'Dokument entfernt');
        await eventually(() => server.readState().documents.length === 0, { message: 'document deleted' });
      });
    });
  });

  // One after another: the speech stand-ins share one transcript file.
  describe('voice', { concurrency: 1 }, () => {
    test('without speech recognition the microphones and the wake word are off and the voice panel says why', async () => {
      await withDashboard({}, async ({ page }) => {
        assert.equal(await page.locator('#panel-calendar [data-mic="Kalender"]').isDisabled(), true);
        assert.equal(await page.locator('#panel-calendar [data-mic="Kalender"]').getAttribute('aria-describedby'), 'voice-missing');
        await page.locator('#panel-calendar [data-mic="Kalender"]').click({ force: true });
        assert.equal(await page.locator('#voice-overlay').isVisible(), false);
        assert.equal(await page.locator('#wake-switch').isDisabled(), true);
        await page.locator('#panel-voice .switch').click({ force: true });
        assert.equal(await page.locator('#wake-switch').isChecked(), false);
        assert.match(await textOf(page, '#voice-missing'), /Spracheingabe ist nicht eingerichtet: auf dem Server fehlt whisper-cli mit Whisper-Modell\./);
        assert.match(await textOf(page, '#voice-missing'), /Sprachausgabe ist nicht eingerichtet/);
      });
    });

    // Stand-ins for the speech programs: whisper-cli prints whatever the test wrote into
    // transcript.txt; piper writes a short silent WAV. ffmpeg is the real one.
    function voiceFixture() {
      const dir = tempDir('orvane-voice-');
      const transcript = path.join(dir, 'transcript.txt');
      fs.writeFileSync(transcript, '');
      const whisper = path.join(dir, 'whisper-cli');
      fs.writeFileSync(whisper, `#!/bin/sh\ncat '${transcript}'\n`, { mode: 0o755 });
      const piper = path.join(dir, 'piper');
      fs.writeFileSync(piper, '#!/bin/sh\nout=""\nwhile [ $# -gt 0 ]; do [ "$1" = "--output_file" ] && out="$2"; shift; done\n' +
        'cat >/dev/null\nexec ffmpeg -hide_banner -loglevel error -y -f lavfi -i anullsrc=r=16000:cl=mono -t 0.2 "$out"\n', { mode: 0o755 });
      const whisperModel = path.join(dir, 'ggml.bin');
      const piperModel = path.join(dir, 'voice.onnx');
      fs.writeFileSync(whisperModel, 'model');
      fs.writeFileSync(piperModel, 'model');
      return {
        transcript: (text) => fs.writeFileSync(transcript, text),
        env: { VOICE_WHISPER_BIN: whisper, VOICE_WHISPER_MODEL: whisperModel, VOICE_PIPER_BIN: piper, VOICE_PIPER_MODEL: piperModel },
        cleanup: () => fs.rmSync(dir, { recursive: true, force: true }),
      };
    }

    const voice = routes.transcribe ? voiceFixture() : null;
    after(() => voice && voice.cleanup());
    const voiceOptions = () => ({ env: voice.env, browser: { fakeMedia: true } });

    test('push-to-talk from the calendar panel sends the text with its module context', { skip: unless(routes.transcribe, 'POST /api/voice/transcribe') }, async () => {
      voice.transcript('Zahnarzt morgen um drei\n');
      await withDashboard(voiceOptions(), async ({ server, page }) => {
        assert.equal(await textOf(page, '#chip-stt [data-value]'), 'LOCAL');
        const mic = page.locator('#panel-calendar [data-mic="Kalender"]');
        await mic.click();
        await page.locator('#voice-overlay').waitFor({ state: 'visible' });
        assert.deepEqual(await textsOf(page, '#voice-module, #voice-word, #voice-text'),
          ['Kalender', 'LISTENING', 'Sprich jetzt · erneut drücken zum Senden']);
        assert.equal(await textOf(page, '#core-mode'), 'LISTENING');
        await sleep(1200);
        const [chat] = await Promise.all([
          page.waitForRequest((r) => r.url().endsWith('/api/ai/chat')),
          mic.click(),
        ]);
        assert.deepEqual(chat.postDataJSON(), { message: 'Im Kontext des Moduls Kalender: Zahnarzt morgen um drei' });
        // The server's trace names the uploaded part (the audio itself is never traced).
        const traced = readTrace(server).find((e) => e.stage === 'stt_input');
        assert.ok(traced, 'transcription traced');
        assert.match(traced.data.filename, /^voice\.(webm|ogg|mp4)$/);
        assert.equal(traced.data.extension, traced.data.filename.slice(5));
        await eventually(async () => (await textsOf(page, '#conversation .msg-user .msg-text')).includes('[Kalender] Zahnarzt morgen um drei'),
          { message: 'user bubble with module' });
      });
    });

    test('the wake word sends the rest of the phrase, or arms for the next phrase', { skip: unless(routes.transcribe, 'POST /api/voice/transcribe') }, async () => {
      voice.transcript('');
      await withDashboard(voiceOptions(), async ({ page }) => {
        const chats = [];
        page.on('request', (r) => { if (r.url().endsWith('/api/ai/chat')) chats.push(r.postDataJSON().message); });
        voice.transcript('Orvane, wie spät ist es?');
        await page.locator('#panel-voice .switch').click();
        await eventually(async () => (await textOf(page, '#wake-state')) === 'HOT', { message: 'wake word armed' });
        assert.match(await textOf(page, '#wake-help'), /ORVANE/);
        assert.equal(await textOf(page, '#core-mode'), 'WAKE ARMED');
        await eventually(() => chats.length >= 1, { timeout: 15000, message: 'command after the wake word' });
        assert.equal(chats[0], 'wie spät ist es?');

        voice.transcript('orvane');
        await eventually(async () => (await textOf(page, '#voice-word')) === 'WAKE CONFIRMED' &&
          (await textOf(page, '#voice-text')) === 'Ich höre …', { timeout: 15000, message: 'wake word alone arms' });
        const sentBefore = chats.length;
        voice.transcript('Licht im Flur aus');
        await eventually(() => chats.length > sentBefore, { timeout: 15000, message: 'next phrase sent' });
        assert.equal(chats[sentBefore], 'Licht im Flur aus');

        voice.transcript('');
        await page.locator('#panel-voice .switch').click();
        assert.equal(await textOf(page, '#wake-state'), 'OFF');
        assert.equal(await page.locator('#wake-switch').isChecked(), false);
      });
    });
  });
});
