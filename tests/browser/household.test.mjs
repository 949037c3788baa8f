// The dashboard with a year of household data (household.mjs), on a desktop and on a phone:
// panels within reach, nothing the user just did out of sight, honest offline state, cheap
// polls without redraws, touch targets, text sizes and contrast measured from computed styles.
// Usage: node household.test.mjs <server binary>. Exits 77 (skip) without Chromium.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CONCURRENCY, TIMEZONE, acquireBrowserSlot, eventually, localDay, openDashboard, outputDir, scenarioBinary, startServer,
  waitForState,
} from './harness.mjs';
import { LONG_WORD, householdState } from './household.mjs';

process.env.TZ = TIMEZONE;

const BINARY = scenarioBinary();

const DESKTOP = { viewport: { width: 1440, height: 900 } };
const PHONE = { viewport: { width: 390, height: 844 }, mobile: true };
const VIEWS = ['home', 'calendar', 'tasks', 'kanban', 'food', 'knowledge'];
const PANELS = ['calendar', 'tasks', 'kanban', 'groceries', 'meals', 'recipes', 'reminders', 'documents', 'voice', 'activity'];

// One server with the household state (or another) and one dashboard; theme and clean view are
// set in local storage before the page's first script runs.
async function withHousehold({ browser = DESKTOP, theme = 'orvane', view = 'home', initialState = householdState() } = {}, fn) {
  const release = await acquireBrowserSlot();
  let server = null;
  let dash = null;
  try {
    server = await startServer(BINARY, { initialState, env: { HOME_AUTOMATION_INTERVAL: '0' } });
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
    await fn({ server, page: dash.page });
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

async function useTheme(page, theme, view) {
  await page.locator(`[data-theme-target="${theme}"]:visible`).first().click();
  if (view) await page.locator(`.nav-item[data-view-target="${view}"]`).click();
}

// Top and height of every visible panel, in page coordinates.
function panelBoxes(page) {
  return page.$$eval('.panel, .welcome-grid, .deck', (els) => els.filter((el) => el.offsetParent !== null).map((el) => {
    const r = el.getBoundingClientRect();
    return { id: el.id || el.className, top: r.top + window.scrollY, height: r.height };
  }));
}

// The next answered poll of the state, with its status.
function nextPoll(page) {
  return page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state', { timeout: 15000 });
}

describe('a year of household data', { concurrency: CONCURRENCY }, () => {
  test('on a desktop every panel fits a screen and the HUD keeps its order; both themes are photographed', async () => {
    await withHousehold({}, async ({ page }) => {
      const boxes = await panelBoxes(page);
      assert.equal(boxes.filter((b) => b.id.startsWith('panel-')).length, PANELS.length);
      for (const b of boxes) {
        assert.ok(b.height <= 900, `${b.id} is ${Math.round(b.height)} px tall`);
      }
      // The panels keep their order: calendar and tasks first, the board after them.
      const top = Object.fromEntries(boxes.map((b) => [b.id, b.top]));
      assert.ok(top['panel-calendar'] <= top['panel-kanban'] && top['panel-tasks'] < top['panel-kanban']);
      assert.ok(top['panel-kanban'] < top['panel-groceries']);
      await page.screenshot({ path: path.join(outputDir(), 'hud-1440x900.png') });
      await page.screenshot({ path: path.join(outputDir(), 'hud-1440x900-full.png'), fullPage: true });

      await useTheme(page, 'apple');
      for (const view of VIEWS) {
        await page.locator(`.nav-item[data-view-target="${view}"]`).click();
        for (const b of await panelBoxes(page)) {
          assert.ok(b.height <= 900, `clean ${view}: ${b.id} is ${Math.round(b.height)} px tall`);
        }
        if (view === 'home' || view === 'food') {
          await page.screenshot({ path: path.join(outputDir(), `clean-${view}-1440x900.png`) });
        }
      }
    });
  });

  test('on a phone every panel fits the screen and the page is about a screen per panel', async () => {
    await withHousehold({ browser: PHONE }, async ({ page }) => {
      for (const b of await panelBoxes(page)) assert.ok(b.height <= 844, `${b.id} is ${Math.round(b.height)} px tall`);
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      assert.ok(height <= (PANELS.length + 2) * 844, `the HUD page is ${height} px long`);
      await page.screenshot({ path: path.join(outputDir(), 'hud-390x844.png') });
      await page.locator('#panel-tasks').scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(outputDir(), 'hud-390x844-tasks.png') });
      await page.evaluate(() => window.scrollTo(0, 0));
      await useTheme(page, 'apple');
      for (const view of VIEWS) {
        await page.locator(`.nav-item[data-view-target="${view}"]`).click();
        for (const b of await panelBoxes(page)) {
          assert.ok(b.height <= 844 || b.id === 'welcome-grid clean-only', `clean ${view}: ${b.id} is ${Math.round(b.height)} px tall`);
        }
        if (view === 'home' || view === 'food' || view === 'kanban') {
          await page.screenshot({ path: path.join(outputDir(), `clean-${view}-390x844.png`) });
        }
      }
    });
  });

  test('on a phone no target is under 44 px and no text under 12 px, in both themes', async () => {
    await withHousehold({ browser: PHONE }, async ({ page }) => {
      const measure = () => page.evaluate(() => {
        const visible = (el) => {
          const r = el.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden' && el.closest('[hidden]') === null;
        };
        const small = [];
        for (const el of document.querySelectorAll('button, a[href], select, textarea, input:not([type="file"]), [role="button"]')) {
          if (!visible(el) && !(el.type === 'checkbox' && el.closest('label'))) continue;
          // A box inside its label is hit through the label.
          const target = (el.type === 'checkbox' && el.closest('label')) || el;
          if (!visible(target)) continue;
          const r = target.getBoundingClientRect();
          if (r.width < 44 || r.height < 44) small.push(`${el.outerHTML.slice(0, 80)} ${Math.round(r.width)}×${Math.round(r.height)}`);
        }
        const tiny = new Set();
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const el = node.parentElement;
          if (!node.textContent.trim() || !el || !visible(el)) continue;
          const size = parseFloat(getComputedStyle(el).fontSize);
          if (size < 12) tiny.add(`${el.tagName}.${el.className} "${node.textContent.trim().slice(0, 20)}" ${size}px`);
        }
        return { small: small.slice(0, 10), tiny: [...tiny].slice(0, 10) };
      });
      const hud = await measure();
      assert.deepEqual(hud, { small: [], tiny: [] }, `HUD: ${JSON.stringify(hud)}`);
      await useTheme(page, 'apple');
      for (const view of VIEWS) {
        await page.locator(`.nav-item[data-view-target="${view}"]`).click();
        const clean = await measure();
        assert.deepEqual(clean, { small: [], tiny: [] }, `clean ${view}: ${JSON.stringify(clean)}`);
      }
    });
  });

  test('the clean theme keeps every text at a contrast of at least 4.5:1', async () => {
    await withHousehold({ theme: 'apple' }, async ({ page }) => {
      for (const view of VIEWS) {
        await page.locator(`.nav-item[data-view-target="${view}"]`).click();
        const low = await page.evaluate(() => {
          const parse = (c) => {
            const m = c.match(/rgba?\(([^)]+)\)/);
            if (!m) return null;
            const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
            return { r, g, b, a };
          };
          const over = (top, under) => ({
            r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
            b: top.b * top.a + under.b * (1 - top.a), a: 1,
          });
          // The colour behind an element: its own and its ancestors' backgrounds, composed.
          const background = (el) => {
            const layers = [];
            for (let e = el; e; e = e.parentElement) {
              const c = parse(getComputedStyle(e).backgroundColor);
              if (c && c.a > 0) { layers.push(c); if (c.a >= 1) break; }
            }
            return layers.reverse().reduce((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
          };
          const luminance = ({ r, g, b }) => {
            const f = (v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          const out = [];
          const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const el = node.parentElement;
            if (!node.textContent.trim() || !el) continue;
            const r = el.getBoundingClientRect();
            if (r.width === 0 || r.height === 0 || el.closest('[hidden], button:disabled, .skip-links')) continue;
            let opacity = 1;
            for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
            const bg = background(el);
            const fg = over({ ...parse(getComputedStyle(el).color), a: parse(getComputedStyle(el).color).a * opacity }, bg);
            const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
            const ratio = (hi + 0.05) / (lo + 0.05);
            if (ratio < 4.5) out.push(`${el.tagName}.${el.className} "${node.textContent.trim().slice(0, 24)}" ${ratio.toFixed(2)}`);
          }
          return [...new Set(out)].slice(0, 12);
        });
        assert.deepEqual(low, [], `clean ${view}: ${low.join('; ')}`);
      }
    });
  });

  test('a ticked task stays in view with 30 open tasks and can be unticked', async () => {
    await withHousehold({}, async ({ server, page }) => {
      assert.equal(await page.locator('#tasks-open').textContent(), '30');
      const first = await page.locator('#task-list li').first().getAttribute('data-id');
      const box = page.locator(`#task-list li[data-id="${first}"] input.tick`);
      // The whole row ticks, not only the small box.
      await page.locator(`#task-list li[data-id="${first}"] .title`).click();
      await eventually(() => findById(server.readState().tasks, first).status === 'done', { message: 'task done in the state file' });
      await eventually(async () => (await box.count()) === 1 && box.isChecked(), { message: 'ticked task still listed' });
      await box.uncheck();
      await eventually(() => findById(server.readState().tasks, first).status === 'open', { message: 'task open again' });
    });
  });

  test('the 61st recipe is shown once saved, and "Alle anzeigen" reaches every recipe', async () => {
    await withHousehold({}, async ({ server, page }) => {
      assert.equal(await page.locator('#recipe-list li.recipe').count(), 20);
      await page.locator('[data-add="recipe"]').click();
      assert.equal(await page.locator('#dialog-eyebrow').textContent(), 'REZEPT');
      await page.locator('#field-title').fill('Linsensuppe');
      await page.locator('#entity-form button[type="submit"]').click();
      const saved = await eventually(() => server.readState().recipes.find((r) => r.title === 'Linsensuppe'), { message: 'recipe stored' });
      await eventually(async () => (await page.locator(`#recipe-list li[data-id="${saved.id}"]`).count()) === 1, { message: 'new recipe in view' });
      const more = page.locator('#recipe-list .show-all');
      assert.equal(await more.textContent(), 'Alle anzeigen (61)');
      await more.click();
      assert.equal(await page.locator('#recipe-list li.recipe').count(), 61);
      assert.equal(await page.locator('#recipe-list .show-all').textContent(), 'Weniger anzeigen (erste 20)');
      // Reminders and events have the same control.
      assert.match(await page.locator('#reminder-list .show-all').textContent(), /^Alle anzeigen \(\d+\)$/);
    });
  });

  test('a stopped server shows as offline with the age of the data in both themes', async () => {
    await withHousehold({}, async ({ server, page }) => {
      assert.equal(await page.locator('#offline-banner').isVisible(), false);
      await server.stop();
      await nextPoll(page).catch(() => null); // the failed poll has no response
      await eventually(() => page.locator('#offline-banner').isVisible(), { timeout: 12000, interval: 200, message: 'offline banner' });
      assert.match(await page.locator('#offline-text').textContent(),
        /^Server nicht erreichbar – die Daten sind vom \d\d\.\d\d\. um \d\d:\d\d:\d\d Uhr und veralten\./);
      assert.equal(await page.locator('#chip-core [data-value]').textContent(), 'OFFLINE');
      await page.screenshot({ path: path.join(outputDir(), 'hud-offline-1440x900.png') });
      await useTheme(page, 'apple');
      assert.equal(await page.locator('#offline-banner').isVisible(), true);
      assert.match(await page.locator('#system-card').textContent(), /CORE\s*OFFLINE/);
      await page.screenshot({ path: path.join(outputDir(), 'clean-offline-1440x900.png') });
    });
  });

  test('an unchanged poll is a 304 without a redraw; a change keeps keyboard focus', async () => {
    await withHousehold({}, async ({ server, page }) => {
      const taskId = await page.locator('#task-list li').nth(3).getAttribute('data-id');
      await page.locator(`#task-list li[data-id="${taskId}"] input.tick`).focus();
      await page.evaluate(() => {
        window.__mutations = 0;
        new MutationObserver((list) => { window.__mutations += list.length; })
          .observe(document.querySelector('.grid'), { subtree: true, childList: true, characterData: true, attributes: true });
      });
      const unchanged = await nextPoll(page);
      assert.equal(unchanged.status(), 304);
      assert.equal(await page.evaluate(() => window.__mutations), 0, 'a 304 redraws nothing');

      // Another member of the household adds a task: the list is redrawn, focus stays on the box.
      const r = await server.api('POST', '/api/tasks', { title: 'Neu von nebenan', priority: 'low' });
      assert.equal(r.status, 200);
      const changed = await nextPoll(page);
      assert.equal(changed.status(), 200);
      await eventually(() => page.locator('#task-list li', { hasText: 'Neu von nebenan' }).count(), { message: 'new task drawn' });
      assert.equal(await page.evaluate(() => document.activeElement.closest('li')?.dataset.id), taskId);
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains('tick')), true);
    });
  });

  test('a kanban card changes column by keyboard and keeps focus; a long word never hides its delete button', async () => {
    await withHousehold({}, async ({ server, page }) => {
      const card = page.locator('#board [data-id="card_h0000"]');
      const cardBox = await card.boundingBox();
      const removeBox = await card.locator('.remove').boundingBox();
      assert.ok(removeBox.x >= cardBox.x && removeBox.x + removeBox.width <= cardBox.x + cardBox.width + 0.5,
        `delete button inside its card (${JSON.stringify({ cardBox, removeBox })})`);
      assert.match(await card.locator('.title').textContent(), new RegExp(LONG_WORD));

      const choice = card.locator('.card-move');
      assert.equal(await choice.textContent(), 'Spalte: Eingang ▾');
      await choice.focus();
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.activeElement.tagName), 'SELECT');
      assert.equal(await card.locator('select').inputValue(), 'inbox');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await eventually(() => {
        const stored = findById(server.readState().kanban, 'card_h0000');
        return stored.column === 'next' && stored.source === 'manual-override' && stored.aiManaged === false;
      }, { message: 'card moved to "next" and pinned' });
      await eventually(async () => (await page.locator('#board .column[data-column="next"] [data-id="card_h0000"]').count()) === 1,
        { message: 'card drawn in its new column' });
      assert.equal(await page.evaluate(() => document.activeElement.closest('[data-id]')?.dataset.id), 'card_h0000');
      assert.equal(await page.locator('#board [data-id="card_h0000"] .card-move').textContent(), 'Spalte: Als Nächstes ▾');
    });
  });
});

describe('small states', { concurrency: CONCURRENCY }, () => {
  const now = new Date();
  const iso = (minutesFromNow) => new Date(now.getTime() + minutesFromNow * 60000).toISOString();

  test('singular forms, the assistant\'s tasks and "next" counted from now', async () => {
    const initialState = {
      tasks: [{ id: 'task_tool', title: 'Winterreifen', status: 'open', priority: 'normal', aiManaged: true, source: 'orvane-tool',
        confidence: 0, createdAt: now.toISOString() }],
      events: [
        { id: 'event_over', title: 'Schon vorbei', start: iso(-120), end: iso(-60), allDay: false, aiManaged: false, createdAt: now.toISOString() },
        { id: 'event_next', title: 'Kommt noch', start: iso(24 * 60 + 60), allDay: false, aiManaged: false, createdAt: now.toISOString() },
      ],
      groceries: [{ id: 'grocery_one', name: 'Brot', checked: false, aiManaged: false, createdAt: now.toISOString() }],
      mealPlans: [{ id: 'meal_one', date: localDay(1), meal: 'dinner', title: 'Pizza', servings: 1, aiManaged: false, createdAt: now.toISOString() }],
    };
    await withHousehold({ initialState, theme: 'apple' }, async ({ page }) => {
      const summary = await page.locator('#home-summary').textContent();
      const eventsThisWeek = initialState.events.filter((e) => new Date(e.start) >= new Date(localDay(0) + 'T00:00')).length;
      assert.equal(summary, `${eventsThisWeek === 1 ? '1 Termin' : `${eventsThisWeek} Termine`} in den nächsten 7 Tagen · 1 offene Aufgabe · 1 Einkauf offen`);
      assert.match(await page.locator('#next-event').textContent(), /Kommt noch/);
      assert.match(await page.locator('#meal-days').textContent(), /Pizza1 Portion/);
      await useTheme(page, 'orvane');
      assert.match(await page.locator('#task-list [data-id="task_tool"]').textContent(), /ORVANE/);
      assert.doesNotMatch(await page.locator('#task-list [data-id="task_tool"]').textContent(), /AI SCOUT/);
    });
  });

  test('keyboard: the skip link reaches the command field, which shows focus; the upload is reachable', async () => {
    await withHousehold({ initialState: {} }, async ({ page }) => {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Zum Befehlsfeld springen');
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'command-input');
      assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'none');
      await page.locator('#file-input').focus();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'file-input');
      assert.equal(await page.evaluate(() => document.activeElement.tabIndex), 0);
      assert.notEqual(await page.evaluate(() => getComputedStyle(document.querySelector('#dropzone')).outlineStyle), 'none');
    });
  });

  test('before the first state arrives the page says it is loading, not that lists are empty', async () => {
    const release = await acquireBrowserSlot();
    const server = await startServer(BINARY);
    let dash = null;
    try {
      let letGo;
      const held = new Promise((resolve) => { letGo = resolve; });
      dash = await openDashboard(server, {
        ...DESKTOP,
        // Hold the first state back to look at the first paint.
        initScript: () => {},
        beforeGoto: async (page) => page.route('**/api/state', async (route) => { await held; await route.continue(); }),
      });
      const { page } = dash;
      assert.equal(await page.locator('#chip-core [data-value]').textContent(), '…');
      assert.equal(await page.locator('#task-list').textContent(), 'Daten werden geladen …');
      assert.equal(await page.locator('#count-tasks').textContent(), '–');
      assert.notEqual(await page.locator('#model-tag').textContent(), 'LOCAL · DEGRADED');
      letGo();
      await waitForState(page);
      assert.equal(await page.locator('#task-list').textContent(), 'Keine Aufgaben');
      assert.equal(await page.locator('#chip-core [data-value]').textContent(), 'OLLAMA OFF');
    } finally {
      if (dash) await dash.close();
      await server.stop();
      server.cleanup();
      release();
    }
    await sleep(0);
  });
});
