// The state client: constants, the client's state, the element builder, dates in the
// household's zone, the request helper, notices, and the polling of GET /api/state.
import { drawInitialChat } from '/chat.js';
import { applyQueued, hasQueuedChanges, replayQueue } from '/offline.js';
import { render } from '/panels.js';
import { renderControls, renderStatus, renderSystemCard, setChip, statusSummary } from '/status.js';

// ---------------------------------------------------------------------------------------------
// Constants

export const THEME_KEY = 'orvane-ui-theme';
export const VIEW_KEY = 'orvane-clean-view';
export const THEMES = ['orvane', 'apple'];
export const VIEWS = ['home', 'calendar', 'tasks', 'kanban', 'food', 'knowledge'];
export const LIST_KEYS = ['tasks', 'events', 'reminders', 'groceries', 'recipes', 'mealPlans', 'kanban',
  'documents', 'chat', 'activity'];
export const POLL_MS = 9000;
export const TOAST_MS = 2800;
export const MODE_SETTLE_MS = 1400;
export const UNDO_MS = 5000;
export const OFFLINE_TEXT = 'Server nicht erreichbar';
export const COLUMNS = ['inbox', 'next', 'doing', 'waiting', 'done'];
export const MEAL_KEYS = ['breakfast', 'lunch', 'dinner', 'snack'];
export const MEAL_LABELS = { breakfast: 'FRÜH', lunch: 'MITTAG', dinner: 'ABEND', snack: 'SNACK' };
export const MEAL_NAMES = { breakfast: 'Frühstück', lunch: 'Mittagessen', dinner: 'Abendessen', snack: 'Snack' };
// Until when (local hour) a planned meal of today still counts as coming up.
export const MEAL_UNTIL_HOUR = { breakfast: 10, lunch: 14, dinner: 21, snack: 24 };
export const COLUMN_NAMES = { inbox: 'Eingang', next: 'Als Nächstes', doing: 'In Arbeit', waiting: 'Wartet', done: 'Erledigt' };
export const PRIORITY_NAMES = { normal: 'Normal', high: 'Hoch', low: 'Niedrig' };
export const DIALOG_EYEBROWS = { task: 'AUFGABE', event: 'TERMIN', reminder: 'ERINNERUNG', grocery: 'EINKAUF',
  meal: 'MAHLZEIT', recipe: 'REZEPT', kanban: 'KANBAN-KARTE' };
// The first view of each capped list; "Alle anzeigen" lifts the cap.
export const LIST_CAPS = { events: 18, tasks: 24, recipes: 20, reminders: 24, documents: 14 };
export const STILL_MODES = new Set(['STANDBY', 'READY']);

export const TEXT = {
  greeting: 'Home-System online. Ich kann Kalender, Aufgaben, Einkauf, Rezepte, Essensplan, ' +
    'Erinnerungen und Kanban lokal verwalten.',
  placeholderReply: 'Agent → Tool wählen → JSON validieren → ausführen …',
  busy: 'ORVANE verarbeitet bereits einen Befehl',
  chatCleared: 'Command channel bereinigt. Home-Daten, Kalender, Aufgaben und RAG bleiben unverändert.',
  saved: 'Gespeichert',
  cardPinned: 'Karte manuell fixiert',
  noWhisper: 'Lokales Whisper ist noch nicht konfiguriert',
  wakeNeedsWhisper: 'Wake-Word benötigt lokales Whisper',
  noMic: 'Browser unterstützt keinen Mikrofonzugriff',
  speakNow: 'Sprich jetzt · erneut drücken zum Senden',
  noSpeech: 'Kein Sprachsignal erkannt',
  listeningForMore: 'Ich höre …',
  indexing: 'Dokument wird lokal indexiert …',
  indexed: 'Dokument im RAG',
  indexFailed: 'Text gespeichert, Indexierung fehlgeschlagen',
  confirmClearTrace: 'Nur den Debug-Trace löschen? Home-Daten und Chat bleiben erhalten.',
};

export const VIEW_HEADINGS = {
  home: ['ORVANE HOME', 'Übersicht', 'Dein Zuhause auf einen Blick'],
  calendar: ['KALENDER', 'Termine & Erinnerungen', 'Die nächsten sieben Tage'],
  tasks: ['AUFGABEN', 'Aufgaben', 'Offen zuerst, wichtige oben'],
  kanban: ['KANBAN', 'Board', 'Karten ziehen, um sie manuell zu fixieren'],
  food: ['ESSEN', 'Einkauf & Essensplan', 'Einkaufsliste, Essensplan und Rezepte'],
  knowledge: ['WISSEN', 'Dokumente & System', 'Dokumentwissen, Sprache und Aktivität'],
};

// Voice recording formats in order of preference, with the extension the server expects.
export const RECORDING_FORMATS = [
  ['audio/webm;codecs=opus', '.webm'],
  ['audio/webm', '.webm'],
  ['audio/ogg;codecs=opus', '.ogg'],
  ['audio/mp4', '.mp4'],
];
export const WAKE_PIECE_MS = 3000;
export const WAKE_MIN_BYTES = 1000;
export const WAKE_ARMED_MS = 8500;
export const WAKE_OVERLAY_MS = 9000;
export const MIC_CONSTRAINTS = { audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } };

// ---------------------------------------------------------------------------------------------
// Client state

export function emptyState() {
  const state = {};
  for (const key of LIST_KEYS) state[key] = [];
  state.system = {};
  return state;
}

export const client = {
  state: emptyState(),
  lastTraceId: '',
  chatDrawn: false,
  busy: false,
  loadSeq: 0,
  dragging: false,
  loaded: false,        // a first state has arrived
  etag: '',             // validator of the last state drawn
  lastLoadedAt: null,   // when the server last answered a poll
  offline: false,
  server: null,         // the lists as the server last sent them (state adds queued changes)
  kanbanStale: false,   // the board waits for the end of a drag to be drawn
  drawnDay: '',         // the local day the time-dependent sections were drawn for
  expanded: new Set(),  // lists whose cap the user lifted
  // Ids the user just ticked or saved: they stay in view beyond a list's cap, so that what was
  // just done can be seen and undone.
  kept: { events: new Set(), tasks: new Set(), recipes: new Set(), reminders: new Set(), documents: new Set() },
  pendingDeletes: new Map(), // id -> timer of a delete that can still be undone
  stateFetches: 0,      // polls answered (shown to nobody; lets tests tell polls apart)
  renders: 0,
};

export const voice = {
  ptt: { recorder: null, stream: null, chunks: [], module: null },
  wake: { enabled: false, stream: null, token: 0, armedUntil: 0, busy: false },
  speaking: false,
  overlayTimer: 0,
};

// ---------------------------------------------------------------------------------------------
// Small helpers

export const $ = (selector) => document.querySelector(selector);
export const $$ = (selector) => Array.from(document.querySelectorAll(selector));

// Builds an element. Children that are not nodes become text nodes, so any string passed
// here is shown literally.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') el.className = value;
      else if (key === 'dataset') Object.assign(el.dataset, value);
      else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
      else if (key in el && typeof value !== 'string') el[key] = value;
      else el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export const str = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
export const lower = (v) => str(v).trim().toLowerCase();
export const list = (v) => (Array.isArray(v) ? v : []);
export const percent = (v) => `${Math.round((Number(v) || 0) * 100)}%`;
export const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export const storage = {
  get(key) {
    try { return window.localStorage.getItem(key); } catch { return null; }
  },
  set(key, value) {
    try { window.localStorage.setItem(key, value); } catch { /* storage unavailable */ }
  },
};

// ---------------------------------------------------------------------------------------------
// Dates: "YYYY-MM-DD" is midnight of that day in the household's zone, anything else a full
// date-time. Days, the clock and "today" follow the zone the server names in its system block
// ("timezone"), not the browser's; until a state arrives the browser's zone stands in.

export const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;
const LOCAL_INPUT = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/;
let zone;            // IANA name, or undefined for the browser's own zone
let zoneParts;       // Intl formatter that splits an instant into the zone's calendar fields
const offsets = new Map(); // quarter hour of UTC -> the zone's offset then (see offsetAt)
const parsedTimes = new Map(); // time text -> ms (see parseWhen)
export let fmtClock, fmtTime, fmtDay, fmtDayShort, fmtWeekday, fmtLongDate;

// Builds the formatters for a zone; an unknown name keeps the previous zone.
export function setZone(name) {
  const next = str(name).trim() || undefined;
  if (fmtClock && next === zone) return false;
  const make = (options) => new Intl.DateTimeFormat('de-DE', { ...options, timeZone: next });
  try {
    zoneParts = new Intl.DateTimeFormat('en-US', { timeZone: next, hourCycle: 'h23', year: 'numeric', month: 'numeric',
      day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' });
  } catch {
    return false;
  }
  zone = next;
  offsets.clear();
  parsedTimes.clear();
  fmtClock = make({ hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  fmtTime = make({ hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  fmtDay = make({ weekday: 'short', day: '2-digit', month: '2-digit' });
  fmtDayShort = make({ day: '2-digit', month: '2-digit' });
  fmtWeekday = make({ weekday: 'short' });
  fmtLongDate = make({ weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
  return true;
}
setZone(undefined);

// The zone's offset from UTC at instant t (ms), read from Intl once per quarter hour of UTC
// (offsets change only at such marks) and kept: the lists ask for it thousands of times.
function offsetAt(t) {
  const bucket = Math.floor(t / 900000);
  let offset = offsets.get(bucket);
  if (offset === undefined) {
    const at = bucket * 900000;
    const p = {};
    for (const part of zoneParts.formatToParts(new Date(at))) if (part.type !== 'literal') p[part.type] = Number(part.value);
    offset = Date.UTC(p.year, p.month - 1, p.day, p.hour % 24, p.minute, p.second) - at;
    if (offsets.size > 20000) offsets.clear();
    offsets.set(bucket, offset);
  }
  return offset;
}

// The calendar fields of an instant in the household's zone.
export function zoned(date) {
  const t = date.getTime();
  const d = new Date(t + offsetAt(t));
  return { y: d.getUTCFullYear(), m: d.getUTCMonth() + 1, d: d.getUTCDate(), hh: d.getUTCHours(), mm: d.getUTCMinutes(), ss: d.getUTCSeconds() };
}

// The instant of a wall-clock time in the household's zone (month 1-12; days may overflow).
export function zonedTime(y, m, d, hh = 0, mm = 0, ss = 0) {
  const wall = Date.UTC(y, m - 1, d, hh, mm, ss);
  const first = wall - offsetAt(wall);
  return new Date(wall - offsetAt(first));
}

// A datetime-local field's value ("YYYY-MM-DDTHH:MM") as an instant in the household's zone;
// null when the text is no real date (a six-digit year, 31 February).
export function parseLocalInput(text) {
  const m = LOCAL_INPUT.exec(str(text).trim());
  if (!m) return null;
  const [y, mo, d, hh, mi, ss] = m.slice(1).map((v) => Number(v || 0));
  if (y < 1000 || y > 9999 || mo < 1 || mo > 12 || d < 1 || hh > 23 || mi > 59 || ss > 59) return null;
  if (d > new Date(Date.UTC(y, mo, 0)).getUTCDate()) return null;
  return zonedTime(y, mo, d, hh, mi, ss);
}

export function isDateOnly(value) {
  return DATE_ONLY.test(str(value).trim());
}

// Parsed times are kept by their text: the same texts come with every state.
export function parseWhen(value) {
  const text = str(value).trim();
  if (!text) return null;
  let t = parsedTimes.get(text);
  if (t === undefined) {
    const m = DATE_ONLY.exec(text);
    t = (m ? zonedTime(Number(m[1]), Number(m[2]), Number(m[3])) : new Date(text)).getTime();
    if (parsedTimes.size > 50000) parsedTimes.clear();
    parsedTimes.set(text, t);
  }
  return Number.isNaN(t) ? null : new Date(t);
}

export function startOfToday() {
  const p = zoned(new Date());
  return zonedTime(p.y, p.m, p.d);
}

// Midnight days after the day of date, in the household's zone.
export function addDays(date, days) {
  const p = zoned(date);
  return zonedTime(p.y, p.m, p.d + days);
}

export function dayKey(date) {
  const pad = (n) => String(n).padStart(2, '0');
  const p = zoned(date);
  return `${p.y}-${pad(p.m)}-${pad(p.d)}`;
}

export function hourNow() {
  return zoned(new Date()).hh;
}

export function formatTime(value) {
  const date = parseWhen(value);
  if (!date) return '—';
  return isDateOnly(value) ? 'GANZTÄGIG' : fmtTime.format(date);
}

export function formatDay(value) {
  const date = parseWhen(value);
  return date ? fmtDay.format(date) : '—';
}

export function formatDateTime(value) {
  const date = parseWhen(value);
  if (!date) return '—';
  return isDateOnly(value) ? fmtDayShort.format(date) : `${fmtDayShort.format(date)} ${fmtTime.format(date)}`;
}

// The next seven days from today's midnight.
export function weekWindow() {
  const from = startOfToday();
  return { from, to: addDays(from, 7) };
}

export function inWindow(value, { from, to }) {
  const date = parseWhen(value);
  return date !== null && date >= from && date < to;
}

// ---------------------------------------------------------------------------------------------
// Server calls

// Any status outside 200-299 is an error whose text is the trimmed body, or "HTTP <status>".
// JSON answers are parsed; anything else comes back raw (a Blob, or text for text/*). raw
// returns every successful body as a Blob, byte for byte (downloads).
export async function request(path, { method = 'GET', json, form, raw = false } = {}) {
  const init = { method, headers: {} };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (form) {
    init.body = form;
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    // The browser's own text ("Failed to fetch") says nothing to a household member.
    markOffline();
    const err = new Error(OFFLINE_TEXT);
    err.offline = true;
    throw err;
  }
  if (!response.ok) {
    let text = '';
    try { text = (await response.text()).trim(); } catch { /* body unreadable */ }
    throw new Error(text || `HTTP ${response.status}`);
  }
  if (raw) return response.blob();
  const type = (response.headers.get('Content-Type') || '').toLowerCase();
  if (type.includes('json')) return response.json();
  if (type.startsWith('text/')) return response.text();
  return response.blob();
}

export const errorText = (err) => str(err && err.message ? err.message : err) || 'Fehler';

// ---------------------------------------------------------------------------------------------
// Notices

export function notify(message, kind = 'info', { action, ms = TOAST_MS } = {}) {
  const toast = h('div', { class: `toast toast-${kind}`, role: 'status' }, h('span', null, message));
  if (action) {
    toast.append(h('button', { type: 'button', class: 'toast-action', onclick: () => { toast.remove(); action.run(); } }, action.label));
  }
  $('#toasts').append(toast);
  setTimeout(() => toast.remove(), ms);
  return toast;
}

// Runs one action button's request: disabled with a progress word while it runs; a failure
// shows the server's text and is not retried.
export async function runAction(button, word, work) {
  if (button.dataset.busy) return;
  const label = button.dataset.label || button.textContent;
  button.dataset.label = label;
  button.dataset.busy = '1';
  button.disabled = true;
  button.textContent = word;
  try {
    await work();
  } catch (err) {
    notify(errorText(err), 'error');
  } finally {
    button.textContent = label;
    delete button.dataset.busy;
    button.disabled = false;
    renderControls();
  }
}

// ---------------------------------------------------------------------------------------------
// Loading the state

// The state is polled by a worker (state-worker.js) that parses the answer off the main thread
// and hands over only the lists that changed; without workers the page polls itself. Answers:
// { unchanged } | { changed, storedAt } | { error } | { network }.
let stateWorker = null;
const waitingAnswers = [];

function worker() {
  if (stateWorker !== null) return stateWorker;
  try {
    stateWorker = new Worker('/state-worker.js');
  } catch {
    stateWorker = false;
    return false;
  }
  stateWorker.onmessage = (ev) => {
    const resolve = waitingAnswers.shift();
    if (resolve) resolve(ev.data);
  };
  stateWorker.onerror = (ev) => {
    // A worker that cannot run: poll on the page from now on.
    ev.preventDefault();
    stateWorker.terminate();
    stateWorker = false;
    for (const resolve of waitingAnswers.splice(0)) resolve({ network: true, retry: true });
  };
  return stateWorker;
}

function askWorker(full) {
  return new Promise((resolve) => {
    waitingAnswers.push(resolve);
    stateWorker.postMessage({ full });
  });
}

// The same poll on the page itself, answering every list of a changed state.
async function pollHere() {
  const headers = {};
  if (client.etag) headers['If-None-Match'] = client.etag;
  let response;
  try {
    response = await fetch('/api/state', { headers, cache: 'no-store' });
  } catch {
    return { network: true };
  }
  if (response.status === 304) return { unchanged: true };
  if (!response.ok) return { error: `HTTP ${response.status}` };
  const storedAt = response.headers.get('X-Orvane-Offline');
  const body = await response.json().catch(() => null);
  if (!body || typeof body !== 'object') return { error: 'Ungültige Antwort des Servers' };
  if (storedAt === null) client.etag = response.headers.get('ETag') || '';
  const changed = {};
  for (const key of [...LIST_KEYS, 'system']) changed[key] = body[key];
  if (Array.isArray(changed.documents)) changed.documents = changed.documents.map(({ text, ...rest }) => rest);
  return { changed, storedAt };
}

// Takes the changed lists of an answer into the client's state; true when the household's zone
// changed (everything is drawn again then).
function adoptChanged(changed) {
  const server = client.server || emptyState();
  for (const key of LIST_KEYS) if (key in changed) server[key] = list(changed[key]);
  let zoneChanged = false;
  if ('system' in changed) {
    server.system = changed.system && typeof changed.system === 'object' ? changed.system : {};
    zoneChanged = setZone(server.system.timezone);
  }
  client.server = server;
  client.state = applyQueued({ ...server });
  return zoneChanged;
}

// The state again from the server's lists and the offline queue (after the queue changed).
export function reapplyQueue() {
  if (!client.server) return;
  client.state = applyQueued({ ...client.server });
  if (client.loaded) render({ changed: new Set(['groceries']) });
}

export async function loadState({ full = false } = {}) {
  let answer;
  if (worker()) {
    answer = await askWorker(full);
    if (answer.retry) return loadState({ full: true });
  } else {
    const seq = ++client.loadSeq;
    answer = await pollHere();
    if (seq !== client.loadSeq) return;
  }
  if (answer.network || answer.error) {
    markOffline();
    return;
  }
  if (answer.storedAt !== undefined && answer.storedAt !== null) {
    // The last state the service worker kept: shown (once) while the server is away.
    if (!client.loaded) {
      const at = new Date(answer.storedAt);
      client.lastLoadedAt = Number.isNaN(at.getTime()) ? null : at;
      adoptChanged(answer.changed);
      render({ force: true });
      dispatchState();
      if (!client.chatDrawn) drawInitialChat();
    }
    markOffline();
    return;
  }
  client.stateFetches += 1;
  client.lastLoadedAt = new Date();
  const wasOffline = client.offline;
  markOnline();
  if (wasOffline || hasQueuedChanges()) replayQueue();
  if (answer.unchanged) {
    // The data is as drawn; only the status words may need to come back from OFFLINE.
    if (wasOffline) renderStatus();
    dispatchState();
    return;
  }
  const keys = Object.keys(answer.changed);
  const zoneChanged = adoptChanged(answer.changed);
  render({ force: zoneChanged || !client.loaded, changed: new Set(keys) });
  // Back online with changed data: the status words leave OFFLINE even if the system block
  // itself did not change.
  if (wasOffline) renderStatus();
  if (!client.chatDrawn) drawInitialChat();
  dispatchState();
}

// Feature modules follow the state through this event (see window.orvane in app.js).
function dispatchState() {
  document.dispatchEvent(new CustomEvent('orvane:state', { detail: client.state }));
}

// Server unreachable: CORE turns OFFLINE and both themes say how old the shown data is.
export function markOffline() {
  client.offline = true;
  document.body.dataset.offline = 'true';
  setChip('#chip-core', 'OFFLINE', OFFLINE_TEXT, 'bad');
  const since = client.lastLoadedAt;
  const banner = $('#offline-banner');
  banner.hidden = false;
  $('#offline-text').textContent = since
    ? `${OFFLINE_TEXT} – die Daten sind vom ${fmtDayShort.format(since)} um ${fmtClock.format(since)} Uhr und veralten. Neuer Versuch alle 9 Sekunden.`
    : `${OFFLINE_TEXT} – noch keine Daten geladen. Neuer Versuch alle 9 Sekunden.`;
  if (client.loaded) renderSystemCard(statusSummary(client.state.system));
}

export function markOnline() {
  if (!client.offline) return;
  client.offline = false;
  delete document.body.dataset.offline;
  $('#offline-banner').hidden = true;
}

