// The panels: which sections a new state redraws, and how each list is drawn from the state
// (rows kept by record id, see lists.js). All user data reaches the page as text nodes.
import {
  $, $$, COLUMNS, COLUMN_NAMES, LIST_CAPS, LIST_KEYS, MEAL_KEYS, MEAL_LABELS, MEAL_NAMES, MEAL_UNTIL_HOUR, addDays, client,
  count, dayKey, fmtDay, fmtWeekday, formatDateTime, formatDay, formatTime, h, hourNow, inWindow, isDateOnly, list, lower,
  parseWhen, percent, startOfToday, str, weekWindow,
} from '/core.js';
import { dropCard, openColumnChoice, removeEntity, saveToggle } from '/edits.js';
import { drawRows, firstRows, frozenOrder, isPhone, keptTail, moreRow, openSheet, sheetOpen, sigOf } from '/lists.js';
import { renderStatus } from '/status.js';

// ---------------------------------------------------------------------------------------------
// Rendering the lists

// The sections of the page, the lists each is drawn from, and whether it depends on today's
// date (redrawn when the day changes).
export const SECTIONS = {
  status: { keys: ['system'], draw: () => renderStatus() },
  counters: { keys: ['events', 'tasks', 'groceries', 'reminders'], daily: true, draw: () => renderCounters() },
  calendar: { keys: ['events'], daily: true, draw: () => renderCalendar() },
  tasks: { keys: ['tasks'], draw: () => renderTasks() },
  kanban: { keys: ['kanban'], draw: () => renderKanban() },
  groceries: { keys: ['groceries'], draw: () => renderGroceries() },
  meals: { keys: ['mealPlans'], daily: true, draw: () => renderMeals() },
  recipes: { keys: ['recipes'], draw: () => renderRecipes() },
  reminders: { keys: ['reminders'], draw: () => renderReminders() },
  documents: { keys: ['documents'], draw: () => renderDocuments() },
  activity: { keys: ['activity'], draw: () => renderActivity() },
  home: { keys: ['events', 'tasks', 'groceries', 'mealPlans'], daily: true, draw: () => renderHome() },
};
export const SECTION_OF_ROUTE = {
  '/api/events': 'calendar', '/api/tasks': 'tasks', '/api/kanban': 'kanban', '/api/groceries': 'groceries',
  '/api/meal-plans': 'meals', '/api/recipes': 'recipes', '/api/reminders': 'reminders', '/api/documents': 'documents',
};

// Redraws the sections drawn from the changed lists (all of them with force, and the ones that
// depend on the date when the day changed), keeping keyboard focus and the scroll position of
// every scrolling list. Rows whose records did not change keep their nodes (see drawRows). The
// first drawing and a forced one are done at once; after that each section is drawn in a task
// of a few, so that a changed poll never holds the page for long.
const waitingSections = new Map();
let sectionTask = 0;

export function render({ force = false, changed = null } = {}) {
  const keys = changed || new Set([...LIST_KEYS, 'system']);
  const today = dayKey(new Date());
  const newDay = today !== client.drawnDay;
  if (client.kanbanStale && !client.dragging) keys.add('kanban');
  const due = Object.entries(SECTIONS).filter(([, section]) =>
    force || (section.daily && newDay) || section.keys.some((k) => keys.has(k)));
  client.drawnDay = today;
  if (!due.length) return;
  client.renders += 1;
  if (force || !client.loaded) {
    for (const [name] of due) waitingSections.delete(name);
    preservingFocus(() => { for (const [name, section] of due) drawSection(name, section); });
    client.loaded = true;
    document.body.dataset.loading = 'false';
    return;
  }
  for (const [name, section] of due) waitingSections.set(name, section);
  if (!sectionTask) sectionTask = setTimeout(drawNextSection, 0);
}

// Draws waiting sections until SECTION_BUDGET_MS have passed, then leaves the rest to a next task.
const SECTION_BUDGET_MS = 12;
function drawNextSection() {
  sectionTask = 0;
  const started = performance.now();
  preservingFocus(() => {
    while (waitingSections.size && performance.now() - started < SECTION_BUDGET_MS) {
      const [name, section] = waitingSections.entries().next().value;
      waitingSections.delete(name);
      drawSection(name, section);
    }
  });
  if (waitingSections.size) sectionTask = setTimeout(drawNextSection, 0);
}

function drawSection(name, section) {
  // A card being dragged stays put; the board is drawn once the drag ends.
  if (name === 'kanban' && client.dragging) {
    client.kanbanStale = true;
    return;
  }
  if (name === 'kanban') client.kanbanStale = false;
  section.draw();
}

export function renderSection(name) {
  if (client.loaded && SECTIONS[name]) preservingFocus(() => { SECTIONS[name].draw(); renderCounters(); renderHome(); });
}

const scrolledLists = new Set();
document.addEventListener('scroll', (ev) => {
  const el = ev.target;
  if (el instanceof Element && el.id && el.classList.contains('scroller')) scrolledLists.add(el.id);
}, { capture: true, passive: true });

// Runs a redraw and then puts keyboard focus back on the control that stands for the same
// item (data-id of its row, data-focus-key of the control), and every scrolled list back to
// its position.
export function preservingFocus(redraw) {
  const active = document.activeElement;
  let focus = null;
  if (active && active !== document.body && active.dataset && active.dataset.focusKey) {
    const row = active.closest('[data-id]');
    focus = { key: active.dataset.focusKey, id: row ? row.dataset.id : null };
  }
  // Only lists the user scrolled are asked for their position: asking forces a layout.
  const scrolled = [...scrolledLists].map((id) => document.getElementById(id)).filter((el) => el && el.scrollTop > 0)
    .map((el) => [el.id, el.scrollTop]);
  redraw();
  for (const [id, top] of scrolled) {
    const el = document.getElementById(id);
    if (el) el.scrollTop = top;
  }
  if (focus && !active.isConnected) {
    const key = CSS.escape(focus.key);
    const target = focus.id !== null
      ? $(`[data-id="${CSS.escape(focus.id)}"] [data-focus-key="${key}"]`)
      : $(`[data-focus-key="${key}"]`);
    if (target) target.focus({ preventScroll: true });
  }
}

// Before the first state: say that data is coming instead of showing zeros and empty lists.
export function renderLoading() {
  document.body.dataset.loading = 'true';
  const loading = () => h('li', { class: 'empty loading' }, 'Daten werden geladen …');
  for (const id of ['#agenda', '#task-list', '#grocery-list', '#recipe-list', '#reminder-list', '#document-list', '#activity-list']) {
    $(id).replaceChildren(loading());
  }
  $('#board').replaceChildren(h('div', { class: 'empty loading' }, 'Daten werden geladen …'));
  $('#meal-days').replaceChildren(h('div', { class: 'empty loading' }, 'Daten werden geladen …'));
  for (const id of ['#count-events', '#count-tasks', '#count-groceries', '#count-reminders', '#tasks-open', '#tasks-ai', '#tasks-high']) {
    $(id).textContent = '–';
  }
  $('#groceries-open').textContent = '– OFFEN';
  $('#home-summary').textContent = 'Daten werden geladen …';
  for (const id of ['#next-event', '#next-task', '#next-meal', '#system-card']) {
    $(`${id} .glance-body`).replaceChildren(h('div', { class: 'glance-note' }, 'Daten werden geladen …'));
  }
}

export const pendingKey = (route, id) => `${route}|${str(id)}`;
export const notPending = (route) => (item) => !client.pendingDeletes.has(pendingKey(route, item.id));

export const isTaskDone = (t) => lower(t.status) === 'done';
export const isHigh = (t) => lower(t.priority) === 'high';
const idOf = (item) => str(item.id);

// Sets a text only when it differs, so that an unchanged value is no change to the page.
function setText(selector, text) {
  const el = typeof selector === 'string' ? $(selector) : selector;
  const value = String(text);
  if (el && el.textContent !== value) el.textContent = value;
}

export function renderCounters() {
  const s = client.state;
  const win = weekWindow();
  setText('#count-events', s.events.filter((e) => inWindow(e.start, win)).length);
  setText('#count-tasks', s.tasks.filter((t) => !isTaskDone(t)).length);
  setText('#count-groceries', s.groceries.filter((g) => !g.checked).length);
  setText('#count-reminders', s.reminders.filter((r) => !r.done).length);
}

export function byText(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// An event is over once its end (or, without one, its start) has passed; an all-day event
// lasts until the end of its day.
function stillComing(e, now) {
  const start = parseWhen(e.start);
  if (start === null) return false;
  if (isDateOnly(e.start)) return addDays(start, 1) > now;
  const end = parseWhen(e.end);
  return (end !== null && end > start ? end : start) >= now;
}

// The agenda: the next seven days, without today's appointments that are already over.
export function upcomingEvents() {
  const win = weekWindow();
  const now = new Date();
  return client.state.events
    .filter((e) => inWindow(e.start, win) && stillComing(e, now))
    .sort((a, b) => byText(str(a.start), str(b.start)));
}

export function deleteButton(route, id, notice, label, title) {
  return h('button', {
    type: 'button', class: 'remove', title: 'Entfernen', 'aria-label': `${label} „${str(title)}“ entfernen`,
    dataset: { focusKey: 'remove' },
    onclick: () => removeEntity(route, id, notice, label, str(title)),
  }, '×');
}

// A tick box inside a label that is large enough to hit; the whole row ticks too (rowTicks).
export function tickBox(checked, label, onchange) {
  return h('label', { class: 'tick-hit' },
    h('input', { type: 'checkbox', class: 'tick', checked: Boolean(checked), 'aria-label': label, onchange, dataset: { focusKey: 'tick' } }));
}

// A tap anywhere on a row that is not one of its own controls ticks its box.
export function rowTicks(li) {
  li.addEventListener('click', (ev) => {
    if (ev.target.closest('button, input, select, a, label, textarea')) return;
    const box = li.querySelector('input.tick');
    if (box && !box.disabled) box.click();
  });
  return li;
}

export function tag(text, tone) {
  return h('span', { class: 'tag', dataset: tone ? { tone } : undefined }, text);
}

// Where an event came from: the assistant, an imported or subscribed calendar, or the household.
function eventTag(e) {
  if (e.aiManaged) return tag('ORVANE', 'ai');
  if (String(e.source || '').startsWith('ics:')) return tag('ICS', '');
  return tag('MANUAL', '');
}

function emptyNode(container, text, tagName = 'li') {
  return keptTail(container, 'empty', text, () => h(tagName, { class: 'empty' }, text));
}

// Titles and notes in lists are clamped to three lines; a long one gets a control that shows
// it whole in its row.
const LONG_TEXT = 110;
export function clamped(className, text, tagName = 'div') {
  const value = str(text);
  const el = h(tagName, { class: `${className} clamp` }, value);
  // A long word may fill three lines too: the full text is in the tooltip.
  if (value.length > 40) el.title = value.length > 400 ? `${value.slice(0, 400)}…` : value;
  if (value.length <= LONG_TEXT) return el;
  const toggle = h('button', {
    type: 'button', class: 'clamp-toggle', 'aria-expanded': 'false', dataset: { focusKey: `open-${className}` },
    onclick: (ev) => {
      const open = el.classList.toggle('open');
      ev.currentTarget.setAttribute('aria-expanded', String(open));
      ev.currentTarget.textContent = open ? 'Weniger' : 'Ganzer Text';
    },
  }, 'Ganzer Text');
  return [el, toggle];
}

// Draws one list of a panel: its first rows (phone) or its capped rows (elsewhere), the "show
// all" control right under them, or the empty text.
function drawPanelList({ name, panelId, container, items, cap, kept, rowPlan, empty, redraw, tagName }) {
  const first = firstRows(name, panelId, items, cap, kept);
  const tail = items.length ? moreRow(container, name, panelId, items.length, cap, first, redraw, tagName) : [emptyNode(container, empty, tagName)];
  drawRows(container, first.shown, rowPlan, tail, redraw);
}

export function renderCalendar() {
  const win = weekWindow();
  const all = upcomingEvents();
  const rail = [];
  for (let i = 0; i < 7; i++) {
    const day = addDays(win.from, i);
    const next = addDays(day, 1);
    const n = all.filter((e) => inWindow(e.start, { from: day, to: next })).length;
    const label = `${fmtDay.format(day)}: ${n === 1 ? '1 Termin' : `${n} Termine`}`;
    rail.push(h('button', {
      type: 'button', class: `rail-day${i === 0 ? ' today' : ''}${n ? ' busy' : ''}`, title: label, 'aria-label': label,
      dataset: { day: dayKey(day), focusKey: `day-${i}` }, onclick: () => jumpToDay(dayKey(day)),
    },
    h('span', { class: 'rail-weekday' }, fmtWeekday.format(day).replace('.', '').toUpperCase()),
    h('b', null, String(zonedDate(day))),
    h('span', { class: 'rail-count' }, String(n))));
  }
  const railKey = rail.map((b) => b.title).join('|');
  const railEl = $('#day-rail');
  if (railEl.orvaneKey !== railKey) {
    railEl.replaceChildren(...rail);
    railEl.orvaneKey = railKey;
  }
  const events = all.filter(notPending('/api/events'));
  drawPanelList({
    name: 'events', panelId: 'panel-calendar', container: $('#agenda'), items: events, cap: LIST_CAPS.events,
    kept: client.kept.events, empty: 'Keine Termine in den nächsten 7 Tagen', redraw: () => renderSection('calendar'),
    rowPlan: {
      key: idOf,
      sig: (e) => sigOf(e, dayKey(parseWhen(e.start) || new Date(0))),
      make: (e) => h('li', { class: 'item event', dataset: { day: dayKey(parseWhen(e.start) || new Date(0)) } },
        h('div', { class: 'when' }, h('b', null, formatTime(e.start)), h('span', null, formatDay(e.start))),
        h('div', { class: 'body' },
          clamped('title', e.title),
          h('div', { class: 'meta' },
            e.location ? h('span', { class: 'location' }, str(e.location)) : null,
            eventTag(e))),
        deleteButton('/api/events', e.id, 'Termin entfernt', 'Termin', e.title)),
    },
  });
}

const zonedDate = (day) => Number(dayKey(day).slice(8));

// A tap on a day of the rail shows that day's first appointment in the agenda (on a phone in
// the calendar's sheet, where the whole week is listed).
function jumpToDay(key) {
  const find = () => $(`#agenda li[data-day="${key}"]`);
  if (!find()) {
    if (isPhone()) openSheet('panel-calendar');
    else if (!client.expanded.has('events')) {
      client.expanded.add('events');
      renderSection('calendar');
    }
  }
  const row = find();
  const rail = $(`#day-rail [data-day="${key}"]`);
  $$('#day-rail .rail-day').forEach((b) => b.classList.toggle('chosen', b === rail));
  if (!row) {
    if (rail) rail.setAttribute('aria-describedby', 'agenda');
    return;
  }
  row.scrollIntoView({ block: isPhone() ? 'start' : 'nearest' });
  row.classList.add('flash');
  setTimeout(() => row.classList.remove('flash'), 1500);
}

export function compareDue(a, b) {
  const da = str(a.due);
  const db = str(b.due);
  if (!da && !db) return 0;
  if (!da) return 1;
  if (!db) return -1;
  return byText(da, db);
}

export function sortedTasks() {
  const sorted = client.state.tasks.slice().sort((a, b) =>
    (isTaskDone(a) - isTaskDone(b)) || (isHigh(b) - isHigh(a)) || compareDue(a, b));
  return frozenOrder('tasks', sorted, idOf);
}

export function taskOrigin(t) {
  // Tasks made by the assistant: through a chat command, or by one of its tools.
  if (['orvane-command', 'orvane-tool'].includes(str(t.source))) return ['ORVANE', 'ai'];
  if (t.aiManaged) return ['AI SCOUT', 'ai'];
  return ['MANUAL', ''];
}

export function renderTasks() {
  const tasks = client.state.tasks;
  const open = tasks.filter((t) => !isTaskDone(t));
  setText('#tasks-open', open.length);
  setText('#tasks-ai', open.filter((t) => t.aiManaged).length);
  setText('#tasks-high', open.filter(isHigh).length);
  drawPanelList({
    name: 'tasks', panelId: 'panel-tasks', container: $('#task-list'), items: sortedTasks().filter(notPending('/api/tasks')),
    cap: LIST_CAPS.tasks, kept: client.kept.tasks, empty: 'Keine Aufgaben', redraw: () => renderSection('tasks'),
    rowPlan: {
      key: idOf,
      sig: (t) => sigOf(t),
      make: (t) => {
        const [origin, tone] = taskOrigin(t);
        return rowTicks(h('li', { class: `item task${isTaskDone(t) ? ' done' : ''}` },
          tickBox(isTaskDone(t), `Aufgabe erledigt: ${str(t.title)}`,
            (ev) => saveToggle('/api/tasks', t, { status: ev.target.checked ? 'done' : 'open' }, 'tasks')),
          h('div', { class: 'body' },
            clamped('title', t.title),
            t.notes ? clamped('notes', t.notes) : null,
            h('div', { class: 'meta' },
              tag(origin, tone),
              tag(str(t.priority || 'normal').toUpperCase(), isHigh(t) ? 'high' : ''),
              t.due ? h('span', { class: 'due' }, formatDateTime(t.due)) : null,
              t.aiManaged ? h('span', { class: 'confidence' }, percent(t.confidence)) : null,
              t.aiManaged && t.source ? h('span', { class: 'source' }, str(t.source)) : null)),
          deleteButton('/api/tasks', t.id, 'Aufgabe entfernt', 'Aufgabe', t.title)));
      },
    },
  });
}

export const cardColumn = (c) => (COLUMNS.includes(lower(c.column)) ? lower(c.column) : 'inbox');
const KANBAN_PHONE_FIRST = 3;

export function renderKanban() {
  const cards = client.state.kanban.filter(notPending('/api/kanban'));
  const board = $('#board');
  if (!board.querySelector(':scope > .column')) board.replaceChildren(...COLUMNS.map(kanbanColumn));
  const compact = isPhone() && !sheetOpen('panel-kanban');
  for (const column of COLUMNS) {
    const inColumn = cards.filter((c) => cardColumn(c) === column);
    const el = board.querySelector(`.column[data-column="${column}"]`);
    setText(el.querySelector('header b'), inColumn.length);
    const body = el.querySelector('.column-cards');
    const shown = compact ? inColumn.slice(0, KANBAN_PHONE_FIRST) : inColumn;
    const tail = compact && inColumn.length > KANBAN_PHONE_FIRST
      ? [keptTail(body, 'more', `Alle anzeigen (${inColumn.length})`, () => h('div', { class: 'more' }, h('button', {
        type: 'button', class: 'show-all', dataset: { focusKey: `more-${column}` }, onclick: () => openSheet('panel-kanban'),
      }, `Alle anzeigen (${inColumn.length})`)))]
      : [];
    drawRows(body, shown, { key: idOf, sig: (c) => sigOf(c), make: kanbanCard }, tail, () => renderSection('kanban'));
  }
}

function kanbanColumn(column) {
  const el = h('div', { class: 'column', dataset: { column } },
    h('header', null, h('span', null, column.toUpperCase()), h('b', null, '0')),
    h('div', { class: 'column-cards', id: `column-${column}` }));
  el.addEventListener('dragover', (ev) => {
    ev.preventDefault();
    el.classList.add('drop-target');
  });
  el.addEventListener('dragleave', () => el.classList.remove('drop-target'));
  el.addEventListener('drop', (ev) => {
    ev.preventDefault();
    el.classList.remove('drop-target');
    dropCard(ev.dataTransfer.getData('text/plain'), column);
  });
  return el;
}

export function kanbanCard(c) {
  const card = h('article', { class: `card-item${c.aiManaged ? ' ai' : ''}`, draggable: 'true' },
    h('div', { class: 'card-top' },
      clamped('title', c.title),
      deleteButton('/api/kanban', c.id, 'Karte entfernt', 'Karte', c.title)),
    c.notes ? clamped('notes', c.notes, 'p') : null,
    h('div', { class: 'meta' },
      c.aiManaged ? tag(`AI ${percent(c.confidence)}`, 'ai') : tag('MANUAL'),
      tag(str(c.priority || 'normal').toUpperCase(), isHigh(c) ? 'high' : ''),
      c.due ? h('span', { class: 'due' }, formatDateTime(c.due)) : null),
    // Moving without drag and drop, by keyboard and on touch screens. The column choice is
    // made on demand: 120 selects on the board would cost every later layout dearly.
    h('button', {
      type: 'button', class: 'card-move', dataset: { focusKey: 'move' },
      'aria-label': `Spalte für „${str(c.title)}“ wählen, jetzt ${COLUMN_NAMES[cardColumn(c)]}`,
      onclick: (ev) => openColumnChoice(ev.currentTarget, c, ev.detail > 0),
    }, `Spalte: ${COLUMN_NAMES[cardColumn(c)]} ▾`));
  card.addEventListener('dragstart', (ev) => {
    client.dragging = true;
    ev.dataTransfer.setData('text/plain', str(c.id));
    ev.dataTransfer.effectAllowed = 'move';
    card.classList.add('dragging');
  });
  card.addEventListener('dragend', () => {
    client.dragging = false;
    card.classList.remove('dragging');
  });
  return card;
}

export const groceryCategory = (g) => str(g.category).trim() || 'Allgemein';
const collator = new Intl.Collator('de');

export function sortedGroceries() {
  const sorted = client.state.groceries.slice().sort((a, b) =>
    (Boolean(a.checked) - Boolean(b.checked)) || collator.compare(groceryCategory(a), groceryCategory(b)));
  return frozenOrder('groceries', sorted, idOf);
}

export function renderGroceries() {
  const items = client.state.groceries;
  const open = items.filter((g) => !g.checked).length;
  setText('#groceries-open', `${open} OFFEN`);
  $('#groceries-open').title = count(open, 'Einkauf offen', 'Einkäufe offen');
  $('#groceries-bar').style.width = items.length ? `${(open / items.length) * 100}%` : '0%';
  drawPanelList({
    name: 'groceries', panelId: 'panel-groceries', container: $('#grocery-list'), items: sortedGroceries().filter(notPending('/api/groceries')),
    empty: 'Einkaufsliste leer', redraw: () => renderSection('groceries'),
    rowPlan: {
      key: idOf,
      sig: (g) => sigOf(g),
      make: (g) => rowTicks(h('li', { class: `item grocery${g.checked ? ' done' : ''}` },
        tickBox(g.checked, `Gekauft: ${str(g.name)}`, (ev) => saveToggle('/api/groceries', g, { checked: ev.target.checked }, 'groceries')),
        h('div', { class: 'body' },
          clamped('title', [str(g.quantity), str(g.unit), str(g.name)].filter((p) => p.trim()).join(' ')),
          h('div', { class: 'meta' },
            h('span', { class: 'category' }, groceryCategory(g)),
            tag(g.aiManaged ? 'AI/AUTO' : 'MANUAL', g.aiManaged ? 'ai' : ''),
            str(g.source).startsWith('mealplan:auto:') ? tag('ESSENSPLAN', 'plan') : null)),
        deleteButton('/api/groceries', g.id, 'Eintrag entfernt', 'Eintrag', g.name))),
    },
  });
}

const MEAL_PHONE_DAYS = 2;

export function renderMeals() {
  const { from } = weekWindow();
  const days = [];
  for (let i = 0; i < 7; i++) {
    const day = addDays(from, i);
    const key = dayKey(day);
    const meals = client.state.mealPlans.filter(notPending('/api/meal-plans'))
      .filter((m) => str(m.date).trim() === key)
      .sort((a, b) => byText(str(a.meal), str(b.meal)));
    days.push({ id: key, day, today: i === 0, meals });
  }
  const container = $('#meal-days');
  const compact = isPhone() && !sheetOpen('panel-meals');
  const shown = compact ? days.slice(0, MEAL_PHONE_DAYS) : days;
  const planned = days.reduce((n, d) => n + d.meals.length, 0);
  const tail = compact
    ? [keptTail(container, 'more', `Alle anzeigen (${planned})`, () => h('div', { class: 'more' }, h('button', {
      type: 'button', class: 'show-all', dataset: { focusKey: 'more-meals' }, onclick: () => openSheet('panel-meals'),
    }, `Alle anzeigen (${planned})`)))]
    : [];
  drawRows(container, shown, {
    key: (d) => d.id,
    sig: (d) => sigOf(d.meals, d.today),
    make: (d) => h('div', { class: `meal-day${d.today ? ' today' : ''}` },
      h('div', { class: 'meal-date' }, fmtDay.format(d.day)),
      h('ul', { class: 'list' }, ...(d.meals.length ? d.meals.map((m) => h('li', { class: 'item meal', dataset: { id: str(m.id) } },
        tag(MEAL_LABELS[lower(m.meal)] || lower(m.meal).toUpperCase() || '—', 'meal'),
        h('div', { class: 'body' },
          clamped('title', m.title),
          h('div', { class: 'meta' },
            h('span', null, count(Number(m.servings) > 0 ? Number(m.servings) : 2, 'Portion', 'Portionen')),
            m.aiManaged ? tag('AI', 'ai') : null)),
        deleteButton('/api/meal-plans', m.id, 'Plan entfernt', 'Plan', m.title))) : [h('li', { class: 'empty' }, '—')]))),
  }, tail);
}

export function renderRecipes() {
  drawPanelList({
    name: 'recipes', panelId: 'panel-recipes', container: $('#recipe-list'), items: client.state.recipes.filter(notPending('/api/recipes')),
    cap: LIST_CAPS.recipes, kept: client.kept.recipes, empty: 'Noch keine Rezepte', redraw: () => renderSection('recipes'),
    rowPlan: {
      key: idOf,
      sig: (r) => sigOf([r.title, r.description, list(r.ingredients).length, list(r.steps).length, r.prepMinutes, r.servings]),
      make: (r) => {
        const summary = str(r.description).trim() ||
          `${count(list(r.ingredients).length, 'Zutat', 'Zutaten')} · ${count(list(r.steps).length, 'Schritt', 'Schritte')}`;
        return h('li', { class: 'item recipe' },
          h('div', { class: 'body' },
            clamped('title', r.title),
            clamped('summary', summary),
            h('div', { class: 'meta' },
              Number(r.prepMinutes) > 0 ? h('span', null, `${Number(r.prepMinutes)} MIN`) : null,
              Number(r.servings) > 0 ? h('span', null, count(Number(r.servings), 'PORTION', 'PORTIONEN')) : null)),
          deleteButton('/api/recipes', r.id, 'Rezept entfernt', 'Rezept', r.title));
      },
    },
  });
}

export function sortedReminders() {
  const sorted = client.state.reminders.slice().sort((a, b) =>
    (Boolean(a.done) - Boolean(b.done)) || byText(str(a.at), str(b.at)));
  return frozenOrder('reminders', sorted, idOf);
}

export function renderReminders() {
  drawPanelList({
    name: 'reminders', panelId: 'panel-reminders', container: $('#reminder-list'), items: sortedReminders().filter(notPending('/api/reminders')),
    cap: LIST_CAPS.reminders, kept: client.kept.reminders, empty: 'Keine Erinnerungen', redraw: () => renderSection('reminders'),
    rowPlan: {
      key: idOf,
      sig: (r) => sigOf(r),
      make: (r) => rowTicks(h('li', { class: `item reminder${r.done ? ' done' : ''}` },
        tickBox(r.done, `Erledigt: ${str(r.title)}`, (ev) => saveToggle('/api/reminders', r, { done: ev.target.checked }, 'reminders')),
        h('div', { class: 'body' },
          clamped('title', r.title),
          h('div', { class: 'meta' },
            h('span', { class: 'due' }, formatDateTime(r.at)),
            tag(r.aiManaged ? 'ORVANE' : 'MANUAL', r.aiManaged ? 'ai' : ''),
            str(r.linkedType) === 'event' ? tag('KALENDER', 'plan') : null)),
        deleteButton('/api/reminders', r.id, 'Erinnerung entfernt', 'Erinnerung', r.title))),
    },
  });
}

export function fileExtension(name) {
  const text = str(name);
  const dot = text.lastIndexOf('.');
  if (dot < 0 || dot === text.length - 1) return 'FILE';
  return text.slice(dot + 1).slice(0, 4).toUpperCase();
}

// Documents: a document counts as indexed only while the index holds chunks; when the
// documents claim more chunks than the index holds, the panel says so once (REINDEX mends it).
export function renderDocuments() {
  const indexChunks = Number(client.state.system.ragChunks) || 0;
  const docs = client.state.documents.filter(notPending('/api/documents'));
  const claimed = docs.reduce((n, d) => n + (Number(d.chunkCount) || 0), 0);
  const note = $('#vector-note');
  const mismatch = claimed > indexChunks
    ? `Der Vektorindex hält ${indexChunks} von ${claimed} Chunks der Dokumente – REINDEX baut ihn neu auf.` : '';
  setText(note, mismatch);
  note.hidden = !mismatch;
  drawPanelList({
    name: 'documents', panelId: 'panel-documents', container: $('#document-list'), items: docs,
    cap: LIST_CAPS.documents, kept: client.kept.documents, empty: 'Noch keine Dokumente im Vault', redraw: () => renderSection('documents'),
    rowPlan: {
      key: idOf,
      sig: (d) => sigOf(d, indexChunks > 0),
      make: (d) => {
        const indexed = indexChunks > 0 && (Boolean(d.indexedAt) || Number(d.chunkCount) > 0);
        return h('li', { class: 'item document' },
          h('span', { class: 'ext' }, fileExtension(d.name)),
          h('div', { class: 'body' },
            clamped('title', d.name),
            h('div', { class: 'meta' },
              h('span', null, `${Number(d.chunkCount) || 0} CHUNKS`),
              tag(indexed ? 'INDEXED' : 'PENDING', indexed ? 'good' : 'warn'))),
          deleteButton('/api/documents', d.id, 'Dokument entfernt', 'Dokument', d.name));
      },
    },
  });
}

export function renderActivity() {
  drawPanelList({
    name: 'activity', panelId: 'panel-activity', container: $('#activity-list'), items: client.state.activity.slice(0, 20),
    empty: 'Noch keine Aktivität', redraw: () => renderSection('activity'),
    rowPlan: {
      key: (a, i) => str(a.id) || `${a.createdAt}|${a.message}`,
      sig: (a) => sigOf(a),
      make: (a) => h('li', { class: 'item activity-item' },
        h('span', { class: 'kind' }, str(a.kind).toUpperCase()),
        h('div', { class: 'body' }, clamped('title', a.message)),
        h('span', { class: 'time' }, formatDateTime(a.createdAt))),
    },
  });
}

export function greetingFor(hour) {
  if (hour < 11) return 'Guten Morgen';
  if (hour < 17) return 'Guten Tag';
  return 'Guten Abend';
}

export function renderHome() {
  const s = client.state;
  const events = s.events.filter((e) => inWindow(e.start, weekWindow()));
  const openTasks = s.tasks.filter((t) => !isTaskDone(t));
  const openGroceries = s.groceries.filter((g) => !g.checked).length;
  const hour = hourNow();
  setText('#greeting', greetingFor(hour));
  setText('#home-summary',
    `${count(events.length, 'Termin', 'Termine')} in den nächsten 7 Tagen · ${count(openTasks.length, 'offene Aufgabe', 'offene Aufgaben')} · ${count(openGroceries, 'Einkauf', 'Einkäufe')} offen`);

  // "Next" counts from now.
  const now = new Date();
  // One pass: the earliest start still coming (the start text breaks ties).
  let nextEvent = null;
  let nextStart = Infinity;
  for (const e of s.events) {
    if (!stillComing(e, now)) continue;
    const start = parseWhen(e.start).getTime();
    if (start < nextStart || (start === nextStart && byText(str(e.start), str(nextEvent.start)) < 0)) {
      nextEvent = e;
      nextStart = start;
    }
  }
  const nextTask = openTasks.slice().sort((a, b) => (isHigh(b) - isHigh(a)) || compareDue(a, b))[0];
  const todayKey = dayKey(startOfToday());
  const mealRank = (m) => { const i = MEAL_KEYS.indexOf(lower(m.meal)); return i < 0 ? MEAL_KEYS.length : i; };
  const mealOver = (m) => str(m.date).trim() === todayKey && hour >= (MEAL_UNTIL_HOUR[lower(m.meal)] ?? 24);
  const nextMeal = s.mealPlans
    .filter((m) => str(m.date).trim() >= todayKey && !mealOver(m))
    .sort((a, b) => byText(str(a.date), str(b.date)) || (mealRank(a) - mealRank(b)))[0];

  const glance = (selector, title, detail) => {
    const body = $(`${selector} .glance-body`);
    const key = `${title}|${detail}`;
    if (body.orvaneKey === key) return;
    body.orvaneKey = key;
    body.replaceChildren(h('div', { class: 'glance-title' }, title), h('div', { class: 'glance-note' }, detail));
  };
  glance('#next-event', nextEvent ? str(nextEvent.title) : 'Nichts geplant',
    nextEvent ? `${formatDay(nextEvent.start)} · ${formatTime(nextEvent.start)}${nextEvent.location ? ` · ${str(nextEvent.location)}` : ''}` : 'Der Kalender ist frei');
  glance('#next-task', nextTask ? str(nextTask.title) : 'Alles erledigt',
    nextTask ? `${str(nextTask.priority || 'normal').toUpperCase()}${nextTask.due ? ` · ${formatDateTime(nextTask.due)}` : ''}` : 'Keine offenen Aufgaben');
  glance('#next-meal', nextMeal ? str(nextMeal.title) : 'Nichts geplant',
    nextMeal ? `${formatDay(nextMeal.date)} · ${MEAL_NAMES[lower(nextMeal.meal)] || str(nextMeal.meal)}` : 'Essensplan ist leer');
}
