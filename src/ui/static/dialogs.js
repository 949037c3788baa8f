// The entity dialog: one form whose fields depend on the entity, checked before it is sent (an
// impossible date is named by its field), converted to the record the server expects. A new
// grocery item gets its id here, so that sending it again from the offline queue cannot make
// a second one.
import {
  $, COLUMNS, COLUMN_NAMES, DATE_ONLY, DIALOG_EYEBROWS, MEAL_KEYS, MEAL_NAMES, PRIORITY_NAMES, TEXT, client, dayKey,
  errorText, loadState, h, notify, parseLocalInput, request, str,
} from '/core.js';
import { hasQueuedChanges, newGroceryId, queueGroceryChange } from '/offline.js';
import { renderSection } from '/panels.js';

export const PRIORITY_OPTIONS = ['normal', 'high', 'low'].map((p) => [p, PRIORITY_NAMES[p]]);
export const DIALOGS = {
  task: {
    title: 'Neue Aufgabe', route: '/api/tasks',
    fields: [
      { name: 'title', label: 'Titel', required: true },
      { name: 'priority', label: 'Priorität', type: 'select', options: PRIORITY_OPTIONS, value: 'normal' },
      { name: 'due', label: 'Fällig', type: 'datetime-local' },
      { name: 'notes', label: 'Notizen', type: 'textarea' },
    ],
  },
  event: {
    title: 'Neuer Termin', route: '/api/events',
    fields: [
      { name: 'title', label: 'Titel', required: true },
      { name: 'start', label: 'Start', type: 'datetime-local', required: true },
      { name: 'end', label: 'Ende', type: 'datetime-local' },
      { name: 'location', label: 'Ort' },
      { name: 'notes', label: 'Notizen', type: 'textarea' },
    ],
  },
  reminder: {
    title: 'Neue Erinnerung', route: '/api/reminders',
    fields: [
      { name: 'title', label: 'Titel', required: true },
      { name: 'at', label: 'Zeitpunkt', type: 'datetime-local', required: true },
      { name: 'notes', label: 'Notizen', type: 'textarea' },
    ],
  },
  grocery: {
    title: 'Neuer Artikel', route: '/api/groceries',
    fields: [
      { name: 'name', label: 'Artikel', required: true },
      { name: 'quantity', label: 'Menge' },
      { name: 'unit', label: 'Einheit' },
      { name: 'category', label: 'Kategorie' },
    ],
  },
  meal: {
    title: 'Neue Mahlzeit', route: '/api/meal-plans',
    fields: [
      { name: 'date', label: 'Datum', type: 'date', required: true, value: () => dayKey(new Date()) },
      { name: 'meal', label: 'Mahlzeit', type: 'select', options: MEAL_KEYS.map((k) => [k, MEAL_NAMES[k]]), value: 'dinner' },
      { name: 'recipeId', label: 'Rezept', type: 'select', options: () => [['', '— FREIES GERICHT —'],
        ...client.state.recipes.map((r) => [str(r.id), str(r.title)])], value: '' },
      { name: 'title', label: 'Freies Gericht' },
      { name: 'servings', label: 'Portionen', type: 'number', value: '2' },
      { name: 'notes', label: 'Notizen', type: 'textarea' },
    ],
  },
  recipe: {
    title: 'Neues Rezept', route: '/api/recipes',
    fields: [
      { name: 'title', label: 'Titel', required: true },
      { name: 'servings', label: 'Portionen', type: 'number', value: '2' },
      { name: 'prepMinutes', label: 'Zubereitung (Min.)', type: 'number' },
      { name: 'description', label: 'Beschreibung', type: 'textarea' },
      { name: 'ingredients', label: 'Zutaten (Menge | Einheit | Name, eine pro Zeile)', type: 'textarea', rows: 5 },
      { name: 'steps', label: 'Schritte (einer pro Zeile)', type: 'textarea', rows: 5 },
      { name: 'tags', label: 'Tags (kommagetrennt)' },
    ],
  },
  kanban: {
    title: 'Neue Karte', route: '/api/kanban',
    fields: [
      { name: 'title', label: 'Titel', required: true },
      { name: 'column', label: 'Spalte', type: 'select', options: COLUMNS.map((c) => [c, COLUMN_NAMES[c]]), value: 'inbox' },
      { name: 'priority', label: 'Priorität', type: 'select', options: PRIORITY_OPTIONS, value: 'normal' },
      { name: 'due', label: 'Fällig', type: 'datetime-local' },
      { name: 'notes', label: 'Notizen', type: 'textarea' },
    ],
  },
};

let dialogKind = null;

export function fieldInput(field) {
  const id = `field-${field.name}`;
  const value = typeof field.value === 'function' ? field.value() : field.value ?? '';
  let input;
  if (field.type === 'select') {
    const options = typeof field.options === 'function' ? field.options() : field.options;
    input = h('select', { id, name: field.name },
      ...options.map(([v, label]) => h('option', { value: v, selected: v === value }, label)));
  } else if (field.type === 'textarea') {
    input = h('textarea', { id, name: field.name, rows: String(field.rows || 3) });
    input.value = value;
  } else {
    input = h('input', { id, name: field.name, type: field.type || 'text' });
    if (field.type === 'number') { input.min = '0'; input.step = '1'; }
    input.value = value;
  }
  input.required = Boolean(field.required);
  return h('label', { class: 'field', for: id }, h('span', null, field.label), input);
}

export function openDialog(kind) {
  const definition = DIALOGS[kind];
  if (!definition) return;
  dialogKind = kind;
  $('#dialog-eyebrow').textContent = DIALOG_EYEBROWS[kind] || kind.toUpperCase();
  $('#dialog-title').textContent = definition.title;
  $('#dialog-fields').replaceChildren(...definition.fields.map(fieldInput));
  const dialog = $('#entity-dialog');
  if (typeof dialog.showModal === 'function') dialog.showModal();
  else dialog.setAttribute('open', '');
  const first = dialog.querySelector('input, select, textarea');
  if (first) first.focus();
}

export function wireDialog() {
  $('#entity-form').addEventListener('submit', submitDialog);
  $('#dialog-cancel').addEventListener('click', closeDialog);
  $('#entity-dialog').addEventListener('close', () => { dialogKind = null; });
}

export function closeDialog() {
  const dialog = $('#entity-dialog');
  if (typeof dialog.close === 'function') dialog.close();
  else dialog.removeAttribute('open');
  dialogKind = null;
}

export const DATE_TIME_FIELDS = new Set(['due', 'start', 'end', 'at']);
export const NUMBER_FIELDS = new Set(['servings', 'prepMinutes']);

export function parseIngredients(text) {
  return text.split('\n').map((line) => line.trim()).filter(Boolean).map((line) => {
    const parts = line.split('|').map((p) => p.trim());
    if (parts.length >= 3) return { quantity: parts[0], unit: parts[1], name: parts.slice(2).join(' | ') };
    return { name: line };
  });
}

// Turns the dialog's form into the record the server expects. Empty date-time fields are left
// out; filled ones become UTC RFC 3339 times with milliseconds.
export function collectRecord(kind, form) {
  const record = {};
  for (const field of DIALOGS[kind].fields) {
    const raw = form.elements[field.name].value;
    if (DATE_TIME_FIELDS.has(field.name)) {
      const date = raw ? parseLocalInput(raw) : null;
      if (date) record[field.name] = date.toISOString();
    } else if (NUMBER_FIELDS.has(field.name)) {
      const n = Math.trunc(Number(raw));
      if (raw.trim() !== '' && Number.isFinite(n)) record[field.name] = n;
    } else if (kind === 'recipe' && field.name === 'ingredients') {
      record.ingredients = parseIngredients(raw);
    } else if (kind === 'recipe' && field.name === 'steps') {
      record.steps = raw.split('\n').map((s) => s.trim()).filter(Boolean);
    } else if (kind === 'recipe' && field.name === 'tags') {
      record.tags = raw.split(',').map((s) => s.trim()).filter(Boolean);
    } else {
      record[field.name] = raw;
    }
  }
  if (kind === 'meal' && record.recipeId && !record.title.trim()) {
    const recipe = client.state.recipes.find((r) => str(r.id) === record.recipeId);
    if (recipe) record.title = str(recipe.title);
  }
  if (kind === 'task') {
    record.status = 'open';
    record.aiManaged = false;
  }
  if (kind === 'kanban') {
    record.aiManaged = false;
    record.source = 'manual';
  }
  return record;
}

export async function submitDialog(ev) {
  ev.preventDefault();
  const form = ev.target;
  const kind = dialogKind;
  if (!kind) return;
  if (!checkDates(kind, form) || !form.reportValidity()) return;
  const record = collectRecord(kind, form);
  if (kind === 'grocery') {
    record.id = newGroceryId();
    if (client.offline || hasQueuedChanges()) {
      queueGroceryAdd(record);
      return;
    }
  }
  const save = form.querySelector('button[type="submit"]');
  save.disabled = true;
  try {
    const stored = await request(DIALOGS[kind].route, { method: 'POST', json: record });
    // What was just saved stays in view even beyond the first view of its list.
    const listName = { event: 'events', task: 'tasks', recipe: 'recipes', reminder: 'reminders' }[kind];
    if (listName && stored && stored.id) client.kept[listName].add(str(stored.id));
    notify(TEXT.saved);
    closeDialog();
    await loadState();
  } catch (err) {
    if (err && err.offline && kind === 'grocery') queueGroceryAdd(record);
    else notify(errorText(err), 'error');
  } finally {
    save.disabled = false;
  }
}

function queueGroceryAdd(record) {
  queueGroceryChange({ kind: 'add', id: record.id, record, name: record.name });
  notify('Gespeichert – wird gesendet, sobald der Server erreichbar ist');
  closeDialog();
  renderSection('groceries');
}

// A date field whose text is no real date (a six-digit year, 31 February, a half-typed field)
// is named instead of being left out of the record.
function checkDates(kind, form) {
  for (const field of DIALOGS[kind].fields) {
    if (!DATE_TIME_FIELDS.has(field.name) && field.type !== 'date') continue;
    const input = form.elements[field.name];
    input.setCustomValidity('');
    const raw = input.value;
    const bad = input.validity.badInput || (raw && (field.type === 'date' ? !realDate(raw) : !parseLocalInput(raw)));
    if (!bad) continue;
    const message = `Ungültiges Datum im Feld „${field.label}“`;
    input.setCustomValidity(message);
    input.addEventListener('input', () => input.setCustomValidity(''), { once: true });
    input.reportValidity();
    input.focus();
    notify(message, 'error');
    return false;
  }
  return true;
}

function realDate(text) {
  const m = DATE_ONLY.exec(text);
  if (!m) return false;
  const [y, mo, d] = m.slice(1).map(Number);
  return y >= 1000 && mo >= 1 && mo <= 12 && d >= 1 && d <= new Date(Date.UTC(y, mo, 0)).getUTCDate();
}

