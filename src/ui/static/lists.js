// How the panels draw their lists.
// - Rows are kept by record id: a redraw inserts, moves, replaces (when the record changed) and
//   removes rows instead of rebuilding the list, so an unchanged row keeps its node, its focus
//   and its place. Long lists are drawn in slices, one slice per task.
// - On a phone no list scrolls inside its panel: the panel shows its first rows in the page's
//   flow with "Alle anzeigen (N)" right under them, which opens the panel as a view of its own
//   (a sheet, with "Zurück" and the browser's back button to leave it).
// - A row the user just ticked keeps its place, crossed out, until the user leaves the view or
//   FREEZE_MS pass: the list keeps the order it had before the tick (see frozenOrder).
import { client, h } from '/core.js';

const SLICE = 40;
export const PHONE_FIRST = 5;
export const FREEZE_MS = 10000;
const phoneQuery = window.matchMedia('(max-width: 760px)');

export const isPhone = () => phoneQuery.matches;

// ---------------------------------------------------------------------------------------------
// Keyed rows

// Puts rows for items into container, in order, followed by the tail nodes. rowPlan.key(item) is
// the row's id, rowPlan.sig(item) a text that changes whenever the row would look different,
// rowPlan.make(item) builds the row. redraw is called for the next slice of a long list.
export function drawRows(container, items, rowPlan, tail = [], redraw = null) {
  const limit = redraw ? Math.min(items.length, Math.max(container.orvaneLimit || 0, SLICE)) : items.length;
  const old = new Map();
  for (const node of container.children) if (node.dataset.id !== undefined && node.orvaneSig !== undefined) old.set(node.dataset.id, node);
  const wanted = [];
  for (let i = 0; i < limit; i++) {
    const item = items[i];
    const id = rowPlan.key(item);
    const sig = rowPlan.sig(item);
    let node = old.get(id);
    if (!node || node.orvaneSig !== sig) {
      node = rowPlan.make(item);
      node.dataset.id = id;
      node.orvaneSig = sig;
    }
    old.delete(id);
    wanted.push(node);
  }
  wanted.push(...tail);
  let cursor = container.firstChild;
  for (const node of wanted) {
    if (node === cursor) {
      cursor = cursor.nextSibling;
      continue;
    }
    container.insertBefore(node, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  }
  container.orvaneLimit = limit;
  if (redraw && limit < items.length && !container.orvanePending) {
    container.orvanePending = setTimeout(() => {
      container.orvanePending = 0;
      container.orvaneLimit = limit + SLICE;
      redraw();
    }, 0);
  }
}

// The signature of a row drawn from record plus whatever else it shows.
export const sigOf = (record, ...extra) => `${JSON.stringify(record)}|${extra.join('|')}`;

// A tail node that is kept while its text stays the same (the "Alle anzeigen" row).
export function keptTail(container, key, text, make) {
  const existing = container.querySelector(`:scope > [data-tail="${key}"]`);
  if (existing && existing.orvaneText === text) return existing;
  const node = make();
  node.dataset.tail = key;
  node.orvaneText = text;
  return node;
}

// ---------------------------------------------------------------------------------------------
// Phone: first rows and sheets

const sheet = { panel: null, scrollY: 0, onChange: null };

export function sheetOpen(panelId) {
  return sheet.panel === panelId;
}

export function onSheetChange(fn) {
  sheet.onChange = fn;
}

// Opens a panel as a view of its own. The browser's back button closes it.
export function openSheet(panelId) {
  if (sheet.panel === panelId) return;
  if (!sheet.panel) sheet.scrollY = window.scrollY;
  if (sheet.panel) document.getElementById(sheet.panel)?.classList.remove('sheet-open');
  sheet.panel = panelId;
  document.body.dataset.sheet = panelId;
  document.getElementById(panelId)?.classList.add('sheet-open');
  history.pushState({ orvaneSheet: panelId }, '');
  if (sheet.onChange) sheet.onChange(panelId);
  window.scrollTo(0, 0);
  const back = document.querySelector(`#${panelId} .sheet-back`);
  if (back) back.focus({ preventScroll: true });
}

export function closeSheet({ fromHistory = false } = {}) {
  if (!sheet.panel) return;
  const panelId = sheet.panel;
  sheet.panel = null;
  delete document.body.dataset.sheet;
  document.getElementById(panelId)?.classList.remove('sheet-open');
  if (!fromHistory && history.state && history.state.orvaneSheet) history.back();
  if (sheet.onChange) sheet.onChange(panelId);
  const y = sheet.scrollY;
  window.scrollTo(0, y);
  // history.back() may bring its own scroll position a moment later.
  requestAnimationFrame(() => window.scrollTo(0, y));
  const more = document.querySelector(`#${panelId} .show-all`);
  if (more) more.focus({ preventScroll: true });
}

window.addEventListener('popstate', () => closeSheet({ fromHistory: true }));
if ('scrollRestoration' in history) history.scrollRestoration = 'manual';

// ---------------------------------------------------------------------------------------------
// Ticked rows stay in place

const frozen = {}; // list name -> { order: Map(id -> position), timer }
let onThaw = null;

export function onFreezeEnd(fn) {
  onThaw = fn;
}

// Keeps the order of a list as drawn now (ids in order) for FREEZE_MS from the last tick.
export function freeze(name, ids) {
  const entry = frozen[name];
  if (entry) clearTimeout(entry.timer);
  const order = entry ? entry.order : new Map(ids.map((id, i) => [id, i]));
  frozen[name] = { order, timer: setTimeout(() => thaw(name), FREEZE_MS) };
}

export function thaw(name) {
  const entry = frozen[name];
  if (!entry) return;
  clearTimeout(entry.timer);
  delete frozen[name];
  if (onThaw) onThaw(name);
}

export function thawAll() {
  for (const name of Object.keys(frozen)) thaw(name);
}

// items sorted as usual, or, while the list is frozen, in the frozen order (rows that came
// later after them, in their usual order).
export function frozenOrder(name, items, key) {
  const entry = frozen[name];
  if (!entry) return items;
  const rank = (item) => entry.order.get(key(item)) ?? Infinity;
  return items.map((item, i) => [item, i]).sort((a, b) => (rank(a[0]) - rank(b[0])) || (a[1] - b[1])).map(([item]) => item);
}

export const isFrozen = (name) => Boolean(frozen[name]);

// The rows of a list as the panel shows them: on a phone the first PHONE_FIRST (all of them in
// the panel's sheet); elsewhere the first cap (all once expanded). Returns the rows to draw and
// whether a "show all" control belongs under them.
export function firstRows(name, panelId, items, cap, kept) {
  if (isPhone()) {
    if (sheetOpen(panelId)) return { shown: items, more: false };
    return { shown: items.slice(0, PHONE_FIRST), more: items.length > PHONE_FIRST, phone: true };
  }
  if (!cap || items.length <= cap) return { shown: items, more: false };
  if (client.expanded.has(name)) return { shown: items, more: true, expanded: true };
  return { shown: items.filter((item, i) => i < cap || (kept && kept.has(String(item.id)))), more: true };
}

// The control under the first rows: on a phone it opens the sheet, elsewhere it lifts the cap.
export function moreRow(container, name, panelId, total, cap, first, redraw, tagName = 'li') {
  if (!first.more) return [];
  const label = first.phone ? `Alle anzeigen (${total})`
    : first.expanded ? `Weniger anzeigen (erste ${cap})` : `Alle anzeigen (${total})`;
  return [keptTail(container, `more-${name}`, `${label}|${first.phone ? 'p' : ''}`, () => h(tagName, { class: 'more' }, h('button', {
    type: 'button', class: 'show-all', 'aria-controls': container.id,
    'aria-expanded': first.phone ? 'false' : String(Boolean(first.expanded)),
    dataset: { focusKey: `more-${name}` },
    onclick: () => {
      if (isPhone()) {
        openSheet(panelId);
        return;
      }
      if (client.expanded.has(name)) client.expanded.delete(name); else client.expanded.add(name);
      redraw();
    },
  }, label)))];
}
