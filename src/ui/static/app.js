// ORVANE dashboard client. Plain script, no build step: it keeps no data of its own and reloads
// GET /api/state after each change and every 9 seconds. The poll is conditional (If-None-Match):
// an unchanged state costs a 304 and no redraw, a changed one redraws only the sections whose
// data changed, keeping focus and scroll positions. Talks to the server only through request()
// and fetchState(). All user data reaches the page as text nodes, never as markup.
'use strict';

(() => {
  // ---------------------------------------------------------------------------------------------
  // Constants

  const THEME_KEY = 'orvane-ui-theme';
  const VIEW_KEY = 'orvane-clean-view';
  const THEMES = ['orvane', 'apple'];
  const VIEWS = ['home', 'calendar', 'tasks', 'kanban', 'food', 'knowledge'];
  const LIST_KEYS = ['tasks', 'events', 'reminders', 'groceries', 'recipes', 'mealPlans', 'kanban',
    'documents', 'chat', 'activity'];
  const POLL_MS = 9000;
  const TOAST_MS = 2800;
  const MODE_SETTLE_MS = 1400;
  const UNDO_MS = 5000;
  const OFFLINE_TEXT = 'Server nicht erreichbar';
  const COLUMNS = ['inbox', 'next', 'doing', 'waiting', 'done'];
  const MEAL_KEYS = ['breakfast', 'lunch', 'dinner', 'snack'];
  const MEAL_LABELS = { breakfast: 'FRÜH', lunch: 'MITTAG', dinner: 'ABEND', snack: 'SNACK' };
  const MEAL_NAMES = { breakfast: 'Frühstück', lunch: 'Mittagessen', dinner: 'Abendessen', snack: 'Snack' };
  // Until when (local hour) a planned meal of today still counts as coming up.
  const MEAL_UNTIL_HOUR = { breakfast: 10, lunch: 14, dinner: 21, snack: 24 };
  const COLUMN_NAMES = { inbox: 'Eingang', next: 'Als Nächstes', doing: 'In Arbeit', waiting: 'Wartet', done: 'Erledigt' };
  const PRIORITY_NAMES = { normal: 'Normal', high: 'Hoch', low: 'Niedrig' };
  const DIALOG_EYEBROWS = { task: 'AUFGABE', event: 'TERMIN', reminder: 'ERINNERUNG', grocery: 'EINKAUF',
    meal: 'MAHLZEIT', recipe: 'REZEPT', kanban: 'KANBAN-KARTE' };
  // The first view of each capped list; "Alle anzeigen" lifts the cap.
  const LIST_CAPS = { events: 18, tasks: 24, recipes: 20, reminders: 24, documents: 14 };
  const STILL_MODES = new Set(['STANDBY', 'READY']);

  const TEXT = {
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

  const VIEW_HEADINGS = {
    home: ['ORVANE HOME', 'Übersicht', 'Dein Zuhause auf einen Blick'],
    calendar: ['KALENDER', 'Termine & Erinnerungen', 'Die nächsten sieben Tage'],
    tasks: ['AUFGABEN', 'Aufgaben', 'Offen zuerst, wichtige oben'],
    kanban: ['KANBAN', 'Board', 'Karten ziehen, um sie manuell zu fixieren'],
    food: ['ESSEN', 'Einkauf & Essensplan', 'Einkaufsliste, Essensplan und Rezepte'],
    knowledge: ['WISSEN', 'Dokumente & System', 'Dokumentwissen, Sprache und Aktivität'],
  };

  // Voice recording formats in order of preference, with the extension the server expects.
  const RECORDING_FORMATS = [
    ['audio/webm;codecs=opus', '.webm'],
    ['audio/webm', '.webm'],
    ['audio/ogg;codecs=opus', '.ogg'],
    ['audio/mp4', '.mp4'],
  ];
  const WAKE_PIECE_MS = 3000;
  const WAKE_MIN_BYTES = 1000;
  const WAKE_ARMED_MS = 8500;
  const WAKE_OVERLAY_MS = 9000;
  const MIC_CONSTRAINTS = { audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } };

  // ---------------------------------------------------------------------------------------------
  // Client state

  function emptyState() {
    const state = {};
    for (const key of LIST_KEYS) state[key] = [];
    state.system = {};
    return state;
  }

  const client = {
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
    signatures: {},       // per list: the JSON text it was last drawn from
    drawnDay: '',         // the local day the time-dependent sections were drawn for
    expanded: new Set(),  // lists whose cap the user lifted
    // Ids the user just ticked or saved: they stay in view beyond a list's cap, so that what was
    // just done can be seen and undone.
    kept: { events: new Set(), tasks: new Set(), recipes: new Set(), reminders: new Set(), documents: new Set() },
    pendingDeletes: new Map(), // id -> timer of a delete that can still be undone
    stateFetches: 0,      // polls answered (shown to nobody; lets tests tell polls apart)
    renders: 0,
  };

  const voice = {
    ptt: { recorder: null, stream: null, chunks: [], module: null },
    wake: { enabled: false, stream: null, token: 0, armedUntil: 0, busy: false },
    speaking: false,
    overlayTimer: 0,
  };

  // ---------------------------------------------------------------------------------------------
  // Small helpers

  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => Array.from(document.querySelectorAll(selector));

  // Builds an element. Children that are not nodes become text nodes, so any string passed
  // here is shown literally.
  function h(tag, props, ...children) {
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

  const str = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const lower = (v) => str(v).trim().toLowerCase();
  const list = (v) => (Array.isArray(v) ? v : []);
  const percent = (v) => `${Math.round((Number(v) || 0) * 100)}%`;
  const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

  const storage = {
    get(key) {
      try { return window.localStorage.getItem(key); } catch { return null; }
    },
    set(key, value) {
      try { window.localStorage.setItem(key, value); } catch { /* storage unavailable */ }
    },
  };

  // ---------------------------------------------------------------------------------------------
  // Dates: "YYYY-MM-DD" is local midnight of that day, anything else a full date-time.

  const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;
  const fmtClock = new Intl.DateTimeFormat('de-DE', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  const fmtTime = new Intl.DateTimeFormat('de-DE', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  const fmtDay = new Intl.DateTimeFormat('de-DE', { weekday: 'short', day: '2-digit', month: '2-digit' });
  const fmtDayShort = new Intl.DateTimeFormat('de-DE', { day: '2-digit', month: '2-digit' });
  const fmtWeekday = new Intl.DateTimeFormat('de-DE', { weekday: 'short' });
  const fmtLongDate = new Intl.DateTimeFormat('de-DE', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });

  function isDateOnly(value) {
    return DATE_ONLY.test(str(value).trim());
  }

  function parseWhen(value) {
    const text = str(value).trim();
    if (!text) return null;
    const m = DATE_ONLY.exec(text);
    const date = m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : new Date(text);
    return Number.isNaN(date.getTime()) ? null : date;
  }

  function startOfToday() {
    const now = new Date();
    return new Date(now.getFullYear(), now.getMonth(), now.getDate());
  }

  function addDays(date, days) {
    const next = new Date(date);
    next.setDate(next.getDate() + days);
    return next;
  }

  function dayKey(date) {
    const pad = (n) => String(n).padStart(2, '0');
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  }

  function formatTime(value) {
    const date = parseWhen(value);
    if (!date) return '—';
    return isDateOnly(value) ? 'GANZTÄGIG' : fmtTime.format(date);
  }

  function formatDay(value) {
    const date = parseWhen(value);
    return date ? fmtDay.format(date) : '—';
  }

  function formatDateTime(value) {
    const date = parseWhen(value);
    if (!date) return '—';
    return isDateOnly(value) ? fmtDayShort.format(date) : `${fmtDayShort.format(date)} ${fmtTime.format(date)}`;
  }

  // The next seven days from today's midnight.
  function weekWindow() {
    const from = startOfToday();
    return { from, to: addDays(from, 7) };
  }

  function inWindow(value, { from, to }) {
    const date = parseWhen(value);
    return date !== null && date >= from && date < to;
  }

  // ---------------------------------------------------------------------------------------------
  // Server calls

  // Any status outside 200-299 is an error whose text is the trimmed body, or "HTTP <status>".
  // JSON answers are parsed; anything else comes back raw (a Blob, or text for text/*). raw
  // returns every successful body as a Blob, byte for byte (downloads).
  async function request(path, { method = 'GET', json, form, raw = false } = {}) {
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
      throw new Error(OFFLINE_TEXT);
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

  const errorText = (err) => str(err && err.message ? err.message : err) || 'Fehler';

  // ---------------------------------------------------------------------------------------------
  // Notices

  function notify(message, kind = 'info', { action, ms = TOAST_MS } = {}) {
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
  async function runAction(button, word, work) {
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

  // One conditional GET of the state: null for 304 (unchanged), else the parsed answer.
  async function fetchState() {
    const headers = {};
    if (client.etag) headers['If-None-Match'] = client.etag;
    const response = await fetch('/api/state', { headers, cache: 'no-store' });
    if (response.status === 304) return { unchanged: true };
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return { etag: response.headers.get('ETag') || '', body: await response.json() };
  }

  async function loadState() {
    const seq = ++client.loadSeq;
    let answer;
    try {
      answer = await fetchState();
    } catch {
      if (seq === client.loadSeq) markOffline();
      return;
    }
    if (seq !== client.loadSeq) return;
    client.stateFetches += 1;
    client.lastLoadedAt = new Date();
    const wasOffline = client.offline;
    markOnline();
    if (answer.unchanged) {
      // The data is as drawn; only the status words may need to come back from OFFLINE.
      if (wasOffline) renderStatus();
      announceState();
      return;
    }
    const next = answer.body;
    if (!next || typeof next !== 'object') return;
    const state = emptyState();
    for (const key of LIST_KEYS) state[key] = list(next[key]);
    // The page never shows document texts: drop them instead of keeping megabytes around.
    state.documents = state.documents.map(({ text, ...rest }) => rest);
    state.system = next.system && typeof next.system === 'object' ? next.system : {};
    client.state = state;
    client.etag = answer.etag;
    render();
    // Back online with changed data: the status words leave OFFLINE even if the system block
    // itself did not change.
    if (wasOffline) renderStatus();
    if (!client.chatDrawn) drawInitialChat();
    announceState();
  }

  // The seam for the dashboard's feature modules (files of their own beside this one): every
  // successful state load is announced, and window.orvane offers the element builder, requests,
  // a reload, toasts and the last loaded state.
  function announceState() {
    document.dispatchEvent(new CustomEvent('orvane:state', { detail: client.state }));
  }

  window.orvane = {
    h,
    request: (method, path, body) => request(path, body instanceof FormData
      ? { method, form: body }
      : { method, json: body }),
    refresh: () => loadState(),
    toast: (text, options = {}) => notify(text, options.kind || 'info', options),
    state: () => client.state,
  };

  // Server unreachable: CORE turns OFFLINE and both themes say how old the shown data is.
  function markOffline() {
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

  function markOnline() {
    if (!client.offline) return;
    client.offline = false;
    delete document.body.dataset.offline;
    $('#offline-banner').hidden = true;
  }

  // ---------------------------------------------------------------------------------------------
  // Status display

  function knownModel(name) {
    const n = lower(name);
    return n !== '' && n !== 'auto';
  }

  function chatReady(system) {
    const status = system.ollama || {};
    return status.chatReady !== false && knownModel(status.model ?? system.model);
  }

  function embeddingReady(system) {
    const status = system.ollama || {};
    return status.embeddingReady !== false && knownModel(status.embeddingModel ?? system.embeddingModel);
  }

  function traceEnabled(system) {
    return Boolean(system.debug && system.debug.enabled === true);
  }

  function sttReady() {
    const v = client.state.system.voice || {};
    return v.sttReady === true;
  }

  function ttsReady() {
    const v = client.state.system.voice || {};
    return v.ttsReady === true;
  }

  function wakeWord() {
    const v = client.state.system.voice || {};
    return str(v.wakeWord).trim() || 'orvane';
  }

  function setChip(selector, value, title, tone) {
    const chip = $(selector);
    if (!chip) return;
    chip.querySelector('[data-value]').textContent = value;
    chip.title = title || '';
    chip.dataset.tone = tone || '';
  }

  function statusSummary(system) {
    const status = system.ollama || {};
    const ready = chatReady(system);
    const model = str(status.model ?? system.model);
    const core = client.offline ? 'OFFLINE' : ready ? 'LOCAL' : status.reachable === false ? 'OLLAMA OFF' : 'NO MODEL';
    const coreTitle = ready ? `Aktives Modell: ${model}` : str(status.lastError) || 'Kein Chat-Modell aktiv';
    const chunks = Number(system.ragChunks) || 0;
    const rag = chunks > 0 ? `${chunks} CHUNKS` : embeddingReady(system) ? 'EMPTY' : 'NO EMBED';
    const v = system.voice || {};
    const ctx = system.context || {};
    const agent = system.agent || {};
    const numCtx = Number(ctx.numCtx) || 0;
    const tag = ready ? `LOCAL · ${model.toUpperCase()} · CTX ${Math.round(numCtx / 1024)}K` : 'LOCAL · DEGRADED';
    const tagTitle = `Agent: ${str(agent.mode) || '—'} · ${list(agent.tools).length} Tools · ` +
      `max. ${Number(agent.maxSteps) || 0} Schritte · History ${Number(ctx.historyTokens) || 0} Tokens`;
    return {
      ready, core, coreTitle, chunks, rag, tag, tagTitle,
      stt: v.sttReady === true ? 'LOCAL' : 'SETUP',
      tts: v.ttsReady === true ? 'LOCAL' : 'SETUP',
      embedModel: str(status.embeddingModel ?? system.embeddingModel),
    };
  }

  function renderStatus() {
    const system = client.state.system;
    const s = statusSummary(system);
    setChip('#chip-core', s.core, client.offline ? OFFLINE_TEXT : s.coreTitle, s.ready && !client.offline ? 'good' : 'bad');
    setChip('#chip-rag', s.rag, s.embedModel ? `Embedding: ${s.embedModel}` : '', s.chunks > 0 ? 'good' : '');
    setChip('#chip-stt', s.stt, '', s.stt === 'LOCAL' ? 'good' : '');
    setChip('#chip-tts', s.tts, '', s.tts === 'LOCAL' ? 'good' : '');
    const tag = $('#model-tag');
    tag.textContent = s.tag;
    tag.title = s.tagTitle;
    const trace = traceEnabled(system);
    setChip('#chip-trace', trace ? 'ON' : 'OFF', trace ? str(system.debug.dir) : 'Debug-Trace ist deaktiviert', trace ? 'good' : '');
    const width = Math.min(100, 5 + 12 * Math.log2(s.chunks + 1));
    $('#vector-bar').style.width = `${width}%`;
    $('#vector-count').textContent = `${s.chunks} CHUNKS`;
    renderControls();
    renderVoiceStatus(system.voice || {});
    renderSystemCard(s);
  }

  // Buttons whose use depends on the system status; a button whose request runs keeps its
  // progress state.
  function renderControls() {
    const system = client.state.system;
    const enable = (selector, on) => {
      const button = $(selector);
      if (button && !button.dataset.busy) button.disabled = !on;
    };
    enable('#btn-kanban-ai', chatReady(system));
    enable('#btn-scout', chatReady(system));
    enable('#btn-reindex', embeddingReady(system));
    enable('#btn-export', traceEnabled(system));
    enable('#btn-clear-trace', traceEnabled(system));
  }

  function renderVoiceStatus(v) {
    const item = (label, ok) => h('div', { class: 'status-item', dataset: { tone: ok ? 'good' : '' } },
      h('span', null, label), h('b', null, ok ? 'READY' : 'SETUP'));
    $('#voice-status').replaceChildren(
      item('FFMPEG', v.ffmpegReady === true),
      item('WHISPER', v.whisperReady === true),
      item('PIPER', v.piperReady === true),
      h('div', { class: 'status-item' }, h('span', null, 'WAKE WORD'), h('b', null, wakeWord().toUpperCase())));
    if (!voice.wake.enabled) $('#wake-help').textContent = wakeHelpIdle();
  }

  function wakeHelpIdle() {
    return sttReady()
      ? `Einschalten, dann „${wakeWord().toUpperCase()}“ und den Befehl sagen.`
      : 'Wake-Word braucht lokales Whisper (STT).';
  }

  function renderSystemCard(s) {
    const row = (label, value) => h('div', { class: 'kv' }, h('span', null, label), h('b', null, value));
    $('#system-card').dataset.tone = client.offline ? 'bad' : '';
    $('#system-card .glance-body').replaceChildren(
      row('CORE', s.core), row('RAG', s.rag), row('STT', s.stt), row('TTS', s.tts),
      h('div', { class: 'glance-note' }, client.offline ? OFFLINE_TEXT : s.tag));
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering the lists

  // The sections of the page, the lists each is drawn from, and whether it depends on today's
  // date (redrawn when the day changes).
  const SECTIONS = {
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
  const SECTION_OF_ROUTE = {
    '/api/events': 'calendar', '/api/tasks': 'tasks', '/api/kanban': 'kanban', '/api/groceries': 'groceries',
    '/api/meal-plans': 'meals', '/api/recipes': 'recipes', '/api/reminders': 'reminders', '/api/documents': 'documents',
  };

  // Redraws the sections whose lists changed since they were last drawn (all of them with
  // force), keeping keyboard focus and the scroll position of every scrolling list.
  function render({ force = false } = {}) {
    const s = client.state;
    const signatures = {};
    for (const key of [...LIST_KEYS, 'system']) signatures[key] = JSON.stringify(s[key]);
    const changed = new Set(Object.keys(signatures).filter((k) => signatures[k] !== client.signatures[k]));
    const today = dayKey(new Date());
    const newDay = today !== client.drawnDay;
    const due = Object.entries(SECTIONS).filter(([, section]) =>
      force || (section.daily && newDay) || section.keys.some((k) => changed.has(k)));
    if (!due.length) return;
    client.renders += 1;
    preservingFocus(() => {
      for (const [name, section] of due) {
        // A card being dragged stays put; the board is redrawn on the next change.
        if (name === 'kanban' && client.dragging) { signatures.kanban = client.signatures.kanban; continue; }
        section.draw();
      }
    });
    client.signatures = signatures;
    client.drawnDay = today;
    client.loaded = true;
    document.body.dataset.loading = 'false';
  }

  function renderSection(name) {
    if (client.loaded && SECTIONS[name]) preservingFocus(() => { SECTIONS[name].draw(); renderCounters(); renderHome(); });
  }

  // Runs a redraw and then puts keyboard focus back on the control that stands for the same
  // item (data-id of its row, data-focus-key of the control), and every scrolled list back to
  // its position.
  function preservingFocus(redraw) {
    const active = document.activeElement;
    let focus = null;
    if (active && active !== document.body && active.dataset && active.dataset.focusKey) {
      const row = active.closest('[data-id]');
      focus = { key: active.dataset.focusKey, id: row ? row.dataset.id : null };
    }
    const scrolled = $$('.scroller').filter((el) => el.id && el.scrollTop > 0).map((el) => [el.id, el.scrollTop]);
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
  function renderLoading() {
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

  const pendingKey = (route, id) => `${route}|${str(id)}`;
  const notPending = (route) => (item) => !client.pendingDeletes.has(pendingKey(route, item.id));

  // The first view of a list, plus the items the user just ticked or saved, or everything once
  // "Alle anzeigen" was chosen. Returns the items to draw and the control row, if any.
  function capped(name, items, listId) {
    const cap = LIST_CAPS[name];
    const expanded = client.expanded.has(name);
    let shown = items;
    if (!expanded && items.length > cap) {
      const kept = client.kept[name];
      shown = items.filter((item, i) => i < cap || kept.has(str(item.id)));
    }
    const more = items.length > cap
      ? h('li', { class: 'more' }, h('button', {
        type: 'button', class: 'show-all', 'aria-controls': listId, 'aria-expanded': String(expanded),
        dataset: { focusKey: `more-${name}` },
        onclick: () => {
          if (expanded) client.expanded.delete(name); else client.expanded.add(name);
          renderSection(SECTION_OF_LIST[name]);
        },
      }, expanded ? `Weniger anzeigen (erste ${cap})` : `Alle anzeigen (${items.length})`))
      : null;
    return { shown, more };
  }
  const SECTION_OF_LIST = { events: 'calendar', tasks: 'tasks', recipes: 'recipes', reminders: 'reminders', documents: 'documents' };

  const isTaskDone = (t) => lower(t.status) === 'done';
  const isHigh = (t) => lower(t.priority) === 'high';

  function renderCounters() {
    const s = client.state;
    const win = weekWindow();
    $('#count-events').textContent = s.events.filter((e) => inWindow(e.start, win)).length;
    $('#count-tasks').textContent = s.tasks.filter((t) => !isTaskDone(t)).length;
    $('#count-groceries').textContent = s.groceries.filter((g) => !g.checked).length;
    $('#count-reminders').textContent = s.reminders.filter((r) => !r.done).length;
  }

  function byText(a, b) {
    return a < b ? -1 : a > b ? 1 : 0;
  }

  function upcomingEvents() {
    const win = weekWindow();
    return client.state.events
      .filter((e) => inWindow(e.start, win))
      .sort((a, b) => byText(str(a.start), str(b.start)));
  }

  function deleteButton(route, id, notice, label, title) {
    return h('button', {
      type: 'button', class: 'remove', title: 'Entfernen', 'aria-label': `${label} „${str(title)}“ entfernen`,
      dataset: { focusKey: 'remove' },
      onclick: () => removeEntity(route, id, notice, label, str(title)),
    }, '×');
  }

  // A tick box inside a label that is large enough to hit; the whole row ticks too (rowTicks).
  function tickBox(checked, label, onchange) {
    return h('label', { class: 'tick-hit' },
      h('input', { type: 'checkbox', class: 'tick', checked: Boolean(checked), 'aria-label': label, onchange, dataset: { focusKey: 'tick' } }));
  }

  // A tap anywhere on a row that is not one of its own controls ticks its box.
  function rowTicks(li) {
    li.addEventListener('click', (ev) => {
      if (ev.target.closest('button, input, select, a, label, textarea')) return;
      const box = li.querySelector('input.tick');
      if (box && !box.disabled) box.click();
    });
    return li;
  }

  function tag(text, tone) {
    return h('span', { class: 'tag', dataset: tone ? { tone } : undefined }, text);
  }

  function emptyRow(text) {
    return h('li', { class: 'empty' }, text);
  }

  function renderCalendar() {
    const win = weekWindow();
    const events = upcomingEvents();
    const rail = [];
    for (let i = 0; i < 7; i++) {
      const day = addDays(win.from, i);
      const next = addDays(day, 1);
      const count = events.filter((e) => inWindow(e.start, { from: day, to: next })).length;
      rail.push(h('div', { class: `rail-day${i === 0 ? ' today' : ''}${count ? ' busy' : ''}`, title: `${fmtDay.format(day)}: ${count === 1 ? '1 Termin' : `${count} Termine`}` },
        h('span', { class: 'rail-weekday' }, fmtWeekday.format(day).replace('.', '').toUpperCase()),
        h('b', null, String(day.getDate())),
        h('span', { class: 'rail-count' }, String(count))));
    }
    $('#day-rail').replaceChildren(...rail);
    const { shown, more } = capped('events', events.filter(notPending('/api/events')), 'agenda');
    const rows = shown.map((e) => h('li', { class: 'item event', dataset: { id: str(e.id) } },
      h('div', { class: 'when' }, h('b', null, formatTime(e.start)), h('span', null, formatDay(e.start))),
      h('div', { class: 'body' },
        h('div', { class: 'title' }, str(e.title)),
        h('div', { class: 'meta' },
          e.location ? h('span', { class: 'location' }, str(e.location)) : null,
          tag(e.aiManaged ? 'ORVANE' : 'MANUAL', e.aiManaged ? 'ai' : ''))),
      deleteButton('/api/events', e.id, 'Termin entfernt', 'Termin', e.title)));
    $('#agenda').replaceChildren(...(rows.length ? rows : [emptyRow('Keine Termine in den nächsten 7 Tagen')]), ...(more ? [more] : []));
  }

  function compareDue(a, b) {
    const da = str(a.due);
    const db = str(b.due);
    if (!da && !db) return 0;
    if (!da) return 1;
    if (!db) return -1;
    return byText(da, db);
  }

  function sortedTasks() {
    return client.state.tasks.slice().sort((a, b) =>
      (isTaskDone(a) - isTaskDone(b)) || (isHigh(b) - isHigh(a)) || compareDue(a, b));
  }

  function taskOrigin(t) {
    // Tasks made by the assistant: through a chat command, or by one of its tools.
    if (['orvane-command', 'orvane-tool'].includes(str(t.source))) return ['ORVANE', 'ai'];
    if (t.aiManaged) return ['AI SCOUT', 'ai'];
    return ['MANUAL', ''];
  }


  function renderTasks() {
    const tasks = client.state.tasks;
    const open = tasks.filter((t) => !isTaskDone(t));
    $('#tasks-open').textContent = open.length;
    $('#tasks-ai').textContent = open.filter((t) => t.aiManaged).length;
    $('#tasks-high').textContent = open.filter(isHigh).length;
    const { shown, more } = capped('tasks', sortedTasks().filter(notPending('/api/tasks')), 'task-list');
    const rows = shown.map((t) => {
      const [origin, tone] = taskOrigin(t);
      return rowTicks(h('li', { class: `item task${isTaskDone(t) ? ' done' : ''}`, dataset: { id: str(t.id) } },
        tickBox(isTaskDone(t), `Aufgabe erledigt: ${str(t.title)}`,
          (ev) => saveToggle('/api/tasks', t, { status: ev.target.checked ? 'done' : 'open' }, 'tasks')),
        h('div', { class: 'body' },
          h('div', { class: 'title' }, str(t.title)),
          h('div', { class: 'meta' },
            tag(origin, tone),
            tag(str(t.priority || 'normal').toUpperCase(), isHigh(t) ? 'high' : ''),
            t.due ? h('span', { class: 'due' }, formatDateTime(t.due)) : null,
            t.aiManaged ? h('span', { class: 'confidence' }, percent(t.confidence)) : null,
            t.aiManaged && t.source ? h('span', { class: 'source' }, str(t.source)) : null)),
        deleteButton('/api/tasks', t.id, 'Aufgabe entfernt', 'Aufgabe', t.title)));
    });
    $('#task-list').replaceChildren(...(rows.length ? rows : [emptyRow('Keine Aufgaben')]), ...(more ? [more] : []));
  }

  function renderKanban() {
    const cards = client.state.kanban.filter(notPending('/api/kanban'));
    const columns = COLUMNS.map((column) => {
      const inColumn = cards.filter((c) => lower(c.column) === column ||
        (column === 'inbox' && !COLUMNS.includes(lower(c.column))));
      const body = h('div', { class: 'column-cards scroller', id: `column-${column}` }, ...inColumn.map(kanbanCard));
      const el = h('div', { class: 'column', dataset: { column } },
        h('header', null, h('span', null, column.toUpperCase()), h('b', null, String(inColumn.length))),
        body);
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
    });
    $('#board').replaceChildren(...columns);
  }

  const cardColumn = (c) => (COLUMNS.includes(lower(c.column)) ? lower(c.column) : 'inbox');

  // Puts the column select in place of its button and focuses it; a pointer tap opens its list
  // at once (a keyboard user picks with the arrow keys).
  function openColumnChoice(button, c, byPointer) {
    const select = h('select', {
      class: 'card-move-select', 'aria-label': `Spalte für „${str(c.title)}“`, dataset: { focusKey: 'move' },
      onchange: (ev) => moveCard(str(c.id), ev.target.value),
    }, ...COLUMNS.map((col) => h('option', { value: col, selected: col === cardColumn(c) }, COLUMN_NAMES[col])));
    button.replaceWith(select);
    select.focus();
    if (byPointer && typeof select.showPicker === 'function') {
      try { select.showPicker(); } catch { /* not allowed here: the select stays focused */ }
    }
  }

  function kanbanCard(c) {
    const card = h('article', { class: `card-item${c.aiManaged ? ' ai' : ''}`, draggable: 'true', dataset: { id: str(c.id) } },
      h('div', { class: 'card-top' },
        h('div', { class: 'title' }, str(c.title)),
        deleteButton('/api/kanban', c.id, 'Karte entfernt', 'Karte', c.title)),
      c.notes ? h('p', { class: 'notes' }, str(c.notes)) : null,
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

  function renderGroceries() {
    const items = client.state.groceries;
    const open = items.filter((g) => !g.checked).length;
    $('#groceries-open').textContent = `${open} OFFEN`;
    $('#groceries-open').title = count(open, 'Einkauf offen', 'Einkäufe offen');
    $('#groceries-bar').style.width = items.length ? `${(open / items.length) * 100}%` : '0%';
    const category = (g) => str(g.category).trim() || 'Allgemein';
    const sorted = items.slice().sort((a, b) =>
      (Boolean(a.checked) - Boolean(b.checked)) || category(a).localeCompare(category(b), 'de'));
    const rows = sorted.filter(notPending('/api/groceries')).map((g) => rowTicks(h('li', { class: `item grocery${g.checked ? ' done' : ''}`, dataset: { id: str(g.id) } },
      tickBox(g.checked, `Gekauft: ${str(g.name)}`, (ev) => saveToggle('/api/groceries', g, { checked: ev.target.checked })),
      h('div', { class: 'body' },
        h('div', { class: 'title' }, [str(g.quantity), str(g.unit), str(g.name)].filter((p) => p.trim()).join(' ')),
        h('div', { class: 'meta' },
          h('span', { class: 'category' }, category(g)),
          tag(g.aiManaged ? 'AI/AUTO' : 'MANUAL', g.aiManaged ? 'ai' : ''),
          str(g.source).startsWith('mealplan:auto:') ? tag('ESSENSPLAN', 'plan') : null)),
      deleteButton('/api/groceries', g.id, 'Eintrag entfernt', 'Eintrag', g.name))));
    $('#grocery-list').replaceChildren(...(rows.length ? rows : [emptyRow('Einkaufsliste leer')]));
  }

  function renderMeals() {
    const { from } = weekWindow();
    const days = [];
    for (let i = 0; i < 7; i++) {
      const day = addDays(from, i);
      const key = dayKey(day);
      const meals = client.state.mealPlans.filter(notPending('/api/meal-plans'))
        .filter((m) => str(m.date).trim() === key)
        .sort((a, b) => byText(str(a.meal), str(b.meal)));
      days.push(h('div', { class: `meal-day${i === 0 ? ' today' : ''}` },
        h('div', { class: 'meal-date' }, fmtDay.format(day)),
        h('ul', { class: 'list' }, ...(meals.length ? meals.map((m) => h('li', { class: 'item meal', dataset: { id: str(m.id) } },
          tag(MEAL_LABELS[lower(m.meal)] || lower(m.meal).toUpperCase() || '—', 'meal'),
          h('div', { class: 'body' },
            h('div', { class: 'title' }, str(m.title)),
            h('div', { class: 'meta' },
              h('span', null, count(Number(m.servings) > 0 ? Number(m.servings) : 2, 'Portion', 'Portionen')),
              m.aiManaged ? tag('AI', 'ai') : null)),
          deleteButton('/api/meal-plans', m.id, 'Plan entfernt', 'Plan', m.title))) : [emptyRow('—')]))));
    }
    $('#meal-days').replaceChildren(...days);
  }

  function renderRecipes() {
    const { shown, more } = capped('recipes', client.state.recipes.filter(notPending('/api/recipes')), 'recipe-list');
    const rows = shown.map((r) => {
      const summary = str(r.description).trim() ||
        `${count(list(r.ingredients).length, 'Zutat', 'Zutaten')} · ${count(list(r.steps).length, 'Schritt', 'Schritte')}`;
      return h('li', { class: 'item recipe', dataset: { id: str(r.id) } },
        h('div', { class: 'body' },
          h('div', { class: 'title' }, str(r.title)),
          h('div', { class: 'summary' }, summary),
          h('div', { class: 'meta' },
            Number(r.prepMinutes) > 0 ? h('span', null, `${Number(r.prepMinutes)} MIN`) : null,
            Number(r.servings) > 0 ? h('span', null, count(Number(r.servings), 'PORTION', 'PORTIONEN')) : null)),
        deleteButton('/api/recipes', r.id, 'Rezept entfernt', 'Rezept', r.title));
    });
    $('#recipe-list').replaceChildren(...(rows.length ? rows : [emptyRow('Noch keine Rezepte')]), ...(more ? [more] : []));
  }

  function renderReminders() {
    const sorted = client.state.reminders.slice().sort((a, b) =>
      (Boolean(a.done) - Boolean(b.done)) || byText(str(a.at), str(b.at)));
    const { shown, more } = capped('reminders', sorted.filter(notPending('/api/reminders')), 'reminder-list');
    const rows = shown.map((r) => rowTicks(h('li', { class: `item reminder${r.done ? ' done' : ''}`, dataset: { id: str(r.id) } },
      tickBox(r.done, `Erledigt: ${str(r.title)}`, (ev) => saveToggle('/api/reminders', r, { done: ev.target.checked }, 'reminders')),
      h('div', { class: 'body' },
        h('div', { class: 'title' }, str(r.title)),
        h('div', { class: 'meta' },
          h('span', { class: 'due' }, formatDateTime(r.at)),
          tag(r.aiManaged ? 'ORVANE' : 'MANUAL', r.aiManaged ? 'ai' : ''),
          str(r.linkedType) === 'event' ? tag('KALENDER', 'plan') : null)),
      deleteButton('/api/reminders', r.id, 'Erinnerung entfernt', 'Erinnerung', r.title))));
    $('#reminder-list').replaceChildren(...(rows.length ? rows : [emptyRow('Keine Erinnerungen')]), ...(more ? [more] : []));
  }

  function fileExtension(name) {
    const text = str(name);
    const dot = text.lastIndexOf('.');
    if (dot < 0 || dot === text.length - 1) return 'FILE';
    return text.slice(dot + 1).slice(0, 4).toUpperCase();
  }

  function renderDocuments() {
    const { shown, more } = capped('documents', client.state.documents.filter(notPending('/api/documents')), 'document-list');
    const rows = shown.map((d) => {
      const indexed = Boolean(d.indexedAt) || Number(d.chunkCount) > 0;
      return h('li', { class: 'item document', dataset: { id: str(d.id) } },
        h('span', { class: 'ext' }, fileExtension(d.name)),
        h('div', { class: 'body' },
          h('div', { class: 'title' }, str(d.name)),
          h('div', { class: 'meta' },
            h('span', null, `${Number(d.chunkCount) || 0} CHUNKS`),
            tag(indexed ? 'INDEXED' : 'PENDING', indexed ? 'good' : 'warn'))),
        deleteButton('/api/documents', d.id, 'Dokument entfernt', 'Dokument', d.name));
    });
    $('#document-list').replaceChildren(...(rows.length ? rows : [emptyRow('Noch keine Dokumente im Vault')]), ...(more ? [more] : []));
  }

  function renderActivity() {
    const rows = client.state.activity.slice(0, 20).map((a) => h('li', { class: 'item activity-item' },
      h('span', { class: 'kind' }, str(a.kind).toUpperCase()),
      h('div', { class: 'body' }, h('div', { class: 'title' }, str(a.message))),
      h('span', { class: 'time' }, formatDateTime(a.createdAt))));
    $('#activity-list').replaceChildren(...(rows.length ? rows : [emptyRow('Noch keine Aktivität')]));
  }

  function greetingFor(hour) {
    if (hour < 11) return 'Guten Morgen';
    if (hour < 17) return 'Guten Tag';
    return 'Guten Abend';
  }

  function renderHome() {
    const s = client.state;
    const events = upcomingEvents();
    const openTasks = s.tasks.filter((t) => !isTaskDone(t));
    const openGroceries = s.groceries.filter((g) => !g.checked).length;
    $('#greeting').textContent = greetingFor(new Date().getHours());
    $('#home-summary').textContent =
      `${count(events.length, 'Termin', 'Termine')} in den nächsten 7 Tagen · ${count(openTasks.length, 'offene Aufgabe', 'offene Aufgaben')} · ${count(openGroceries, 'Einkauf', 'Einkäufe')} offen`;

    // "Next" counts from now: an event is over once its end (or, without one, its start) has
    // passed; an all-day event lasts until the end of its day.
    const now = new Date();
    const today = startOfToday();
    const stillComing = (e) => {
      const start = parseWhen(e.start);
      if (start === null) return false;
      if (isDateOnly(e.start)) return addDays(start, 1) > now;
      const end = parseWhen(e.end);
      return (end !== null && end > start ? end : start) >= now;
    };
    const nextEvent = s.events
      .filter(stillComing)
      .sort((a, b) => (parseWhen(a.start) - parseWhen(b.start)) || byText(str(a.start), str(b.start)))[0];
    const nextTask = openTasks.slice().sort((a, b) => (isHigh(b) - isHigh(a)) || compareDue(a, b))[0];
    const todayKey = dayKey(today);
    const mealRank = (m) => { const i = MEAL_KEYS.indexOf(lower(m.meal)); return i < 0 ? MEAL_KEYS.length : i; };
    const mealOver = (m) => str(m.date).trim() === todayKey &&
      now.getHours() >= (MEAL_UNTIL_HOUR[lower(m.meal)] ?? 24);
    const nextMeal = s.mealPlans
      .filter((m) => str(m.date).trim() >= todayKey && !mealOver(m))
      .sort((a, b) => byText(str(a.date), str(b.date)) || (mealRank(a) - mealRank(b)))[0];

    const glance = (selector, title, detail) => $(`${selector} .glance-body`).replaceChildren(
      h('div', { class: 'glance-title' }, title), h('div', { class: 'glance-note' }, detail));
    glance('#next-event', nextEvent ? str(nextEvent.title) : 'Nichts geplant',
      nextEvent ? `${formatDay(nextEvent.start)} · ${formatTime(nextEvent.start)}${nextEvent.location ? ` · ${str(nextEvent.location)}` : ''}` : 'Der Kalender ist frei');
    glance('#next-task', nextTask ? str(nextTask.title) : 'Alles erledigt',
      nextTask ? `${str(nextTask.priority || 'normal').toUpperCase()}${nextTask.due ? ` · ${formatDateTime(nextTask.due)}` : ''}` : 'Keine offenen Aufgaben');
    glance('#next-meal', nextMeal ? str(nextMeal.title) : 'Nichts geplant',
      nextMeal ? `${formatDay(nextMeal.date)} · ${MEAL_NAMES[lower(nextMeal.meal)] || str(nextMeal.meal)}` : 'Essensplan ist leer');
  }

  // ---------------------------------------------------------------------------------------------
  // Changes

  // listName: the capped list the record belongs to; the toggled record then stays in view.
  async function saveToggle(route, record, change, listName) {
    if (listName) client.kept[listName].add(str(record.id));
    try {
      await request(route, { method: 'POST', json: { ...record, ...change } });
      await loadState();
    } catch (err) {
      notify(errorText(err), 'error');
      render({ force: true });
    }
  }

  // A delete waits a few seconds and can be undone meanwhile; the item leaves the list at once.
  function removeEntity(route, id, notice, label, title) {
    const key = pendingKey(route, id);
    if (client.pendingDeletes.has(key)) return;
    const section = SECTION_OF_ROUTE[route];
    const timer = setTimeout(async () => {
      toast.remove();
      try {
        await request(`${route}/${encodeURIComponent(str(id))}`, { method: 'DELETE' });
        notify(notice);
        await loadState();
      } catch (err) {
        notify(errorText(err), 'error');
      } finally {
        client.pendingDeletes.delete(key);
        renderSection(section);
      }
    }, UNDO_MS);
    client.pendingDeletes.set(key, timer);
    renderSection(section);
    const toast = notify(`${label} „${title}“ wird entfernt`, 'undo', {
      ms: UNDO_MS,
      action: {
        label: 'RÜCKGÄNGIG',
        run: () => {
          clearTimeout(timer);
          client.pendingDeletes.delete(key);
          renderSection(section);
        },
      },
    });
  }

  function dropCard(id, column) {
    client.dragging = false;
    return moveCard(id, column);
  }

  // A card moved by the user (drag and drop or its column choice) becomes manual.
  async function moveCard(id, column) {
    const card = client.state.kanban.find((c) => str(c.id) === id);
    if (!card || lower(card.column) === column) return;
    try {
      await request('/api/kanban', {
        method: 'POST',
        json: { ...card, column, aiManaged: false, source: 'manual-override' },
      });
      notify(TEXT.cardPinned);
      await loadState();
    } catch (err) {
      notify(errorText(err), 'error');
      preservingFocus(renderKanban);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Entity dialog

  const PRIORITY_OPTIONS = ['normal', 'high', 'low'].map((p) => [p, PRIORITY_NAMES[p]]);
  const DIALOGS = {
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

  function fieldInput(field) {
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

  function openDialog(kind) {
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

  function closeDialog() {
    const dialog = $('#entity-dialog');
    if (typeof dialog.close === 'function') dialog.close();
    else dialog.removeAttribute('open');
    dialogKind = null;
  }

  const DATE_TIME_FIELDS = new Set(['due', 'start', 'end', 'at']);
  const NUMBER_FIELDS = new Set(['servings', 'prepMinutes']);

  function parseIngredients(text) {
    return text.split('\n').map((line) => line.trim()).filter(Boolean).map((line) => {
      const parts = line.split('|').map((p) => p.trim());
      if (parts.length >= 3) return { quantity: parts[0], unit: parts[1], name: parts.slice(2).join(' | ') };
      return { name: line };
    });
  }

  // Turns the dialog's form into the record the server expects. Empty date-time fields are left
  // out; filled ones become UTC RFC 3339 times with milliseconds.
  function collectRecord(kind, form) {
    const record = {};
    for (const field of DIALOGS[kind].fields) {
      const raw = form.elements[field.name].value;
      if (DATE_TIME_FIELDS.has(field.name)) {
        const date = raw ? new Date(raw) : null;
        if (date && !Number.isNaN(date.getTime())) record[field.name] = date.toISOString();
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

  async function submitDialog(ev) {
    ev.preventDefault();
    const form = ev.target;
    const kind = dialogKind;
    if (!kind) return;
    if (!form.reportValidity()) return;
    const save = form.querySelector('button[type="submit"]');
    save.disabled = true;
    try {
      const stored = await request(DIALOGS[kind].route, { method: 'POST', json: collectRecord(kind, form) });
      // What was just saved stays in view even beyond the first view of its list.
      const listName = { event: 'events', task: 'tasks', recipe: 'recipes', reminder: 'reminders' }[kind];
      if (listName && stored && stored.id) client.kept[listName].add(str(stored.id));
      notify(TEXT.saved);
      closeDialog();
      await loadState();
    } catch (err) {
      notify(errorText(err), 'error');
    } finally {
      save.disabled = false;
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Chat

  // **bold** and `code` become emphasis and code; line breaks stay (the bubble keeps white space).
  function formatReply(text) {
    const out = [];
    const pattern = /\*\*([^*]+?)\*\*|`([^`]+?)`/g;
    let last = 0;
    let m;
    while ((m = pattern.exec(text)) !== null) {
      if (m.index > last) out.push(text.slice(last, m.index));
      out.push(m[1] !== undefined ? h('strong', null, m[1]) : h('code', null, m[2]));
      last = pattern.lastIndex;
    }
    if (last < text.length) out.push(text.slice(last));
    return out;
  }

  function appendMessage(role, text, label) {
    const body = h('div', { class: 'msg-text' });
    const labelEl = h('div', { class: 'msg-label' }, label);
    const el = h('div', { class: `msg msg-${role}` },
      role === 'assistant' ? h('span', { class: 'avatar' }, 'O') : null,
      h('div', { class: 'msg-bubble' }, labelEl, body));
    const set = (value, nextLabel) => {
      body.replaceChildren(...(role === 'assistant' ? formatReply(str(value)) : [str(value)]));
      if (nextLabel) labelEl.textContent = nextLabel;
    };
    set(text);
    const conversation = $('#conversation');
    conversation.append(el);
    conversation.scrollTop = conversation.scrollHeight;
    return { el, set };
  }

  function drawInitialChat() {
    client.chatDrawn = true;
    const turns = client.state.chat.slice(-12);
    $('#conversation').replaceChildren();
    if (!turns.length) {
      appendMessage('assistant', TEXT.greeting, 'ORVANE');
      return;
    }
    for (const turn of turns) {
      if (str(turn.role) === 'user') appendMessage('user', str(turn.content), 'DU');
      else appendMessage('assistant', str(turn.content), 'ORVANE');
    }
  }

  function replyLabel(answer) {
    if (answer.mode === 'action' || list(answer.automations).length > 0) return 'ORVANE // COMMIT';
    if (answer.mode === 'clarification') return 'ORVANE // CLARIFY';
    return 'ORVANE';
  }

  function railChip(text, kind, title) {
    return h('span', { class: `rail-chip rail-${kind}`, title: title || undefined }, text);
  }

  function renderSourceRail(answer) {
    const automations = list(answer.automations);
    const steps = list(answer.plan && answer.plan.steps);
    const results = list(answer.toolResults);
    const details = [];
    if (answer.traceId) details.push(railChip(`TRACE ${str(answer.traceId).slice(-12).toUpperCase()}`, 'trace'));
    if (steps.length) {
      details.push(railChip(`PLAN · ${steps.length} SCHRITTE`, 'plan',
        steps.map((s, i) => `${i + 1}. ${str(s.tool)}${s.task && s.task !== s.tool ? ` – ${str(s.task)}` : ''}`).join('\n')));
    }
    for (const result of results.slice(0, 8)) {
      details.push(railChip(`${str(result.tool).toUpperCase()}${result.success ? '' : ' · ERROR'}`,
        result.success ? 'tool' : 'error'));
    }
    let lead;
    if (automations.length) {
      lead = [railChip(`TOOL COMMIT · ${automations.length} MUTATION${automations.length > 1 ? 'S' : ''}`, 'commit')];
    } else if (steps.length || results.length) {
      lead = [railChip('TOOL AGENT', 'agent')];
    } else {
      const sources = list(answer.sources).slice(0, 7);
      lead = sources.length
        ? sources.map((s) => railChip(`${str(s.name)} · ${percent(s.score)}`, 'source'))
        : [railChip(answer.mode === 'clarification' ? 'AGENT AWAITS INPUT' : 'LOCAL TOOL CORE', 'idle')];
    }
    $('#source-rail').replaceChildren(...lead, ...details);
  }

  // Sends one command. module names the panel whose microphone recorded it; spoken commands get
  // their reply read out. onAccepted runs once the command is taken (not when it is refused).
  async function sendChat(raw, { module = null, spoken = false, onAccepted } = {}) {
    const text = str(raw).trim();
    if (!text) return false;
    if (client.busy) {
      notify(TEXT.busy, 'warn');
      return false;
    }
    client.busy = true;
    if (onAccepted) onAccepted();
    client.chatDrawn = true;
    appendMessage('user', module ? `[${module}] ${text}` : text, 'DU');
    const reply = appendMessage('assistant', TEXT.placeholderReply, 'ORVANE');
    reply.el.classList.add('pending');
    setCoreMode('THINKING');
    const message = module ? `Im Kontext des Moduls ${module}: ${text}` : text;
    try {
      const answer = await request('/api/ai/chat', { method: 'POST', json: { message } });
      if (!answer || typeof answer !== 'object') throw new Error('Ungültige Antwort des Servers');
      if (answer.traceId) client.lastTraceId = str(answer.traceId);
      reply.set(str(answer.reply), replyLabel(answer));
      renderSourceRail(answer);
      const automations = list(answer.automations);
      if (automations.length) notify(automations.map((a) => str(a.message)).join(' · '), 'commit');
      setCoreMode(answer.mode === 'clarification' ? 'AWAITING INPUT' : 'READY');
      if (spoken) speakReply(str(answer.reply));
      loadState();
    } catch (err) {
      reply.set(`Systemfehler: ${errorText(err)}`, 'ORVANE');
      setCoreMode('STANDBY');
    } finally {
      reply.el.classList.remove('pending');
      client.busy = false;
      setTimeout(settleCoreMode, MODE_SETTLE_MS);
    }
    return true;
  }

  async function clearChat() {
    await request('/api/chat', { method: 'DELETE' });
    client.state.chat = [];
    client.chatDrawn = true;
    $('#conversation').replaceChildren();
    appendMessage('assistant', TEXT.chatCleared, 'ORVANE // COMMIT');
    notify('Chatverlauf geleert');
  }

  // ---------------------------------------------------------------------------------------------
  // Core mode

  function setCoreMode(mode) {
    $('#core-mode').textContent = mode;
    const deck = $('#deck');
    deck.dataset.mode = mode;
    deck.classList.toggle('animated', !STILL_MODES.has(mode));
  }

  // The resting mode once nothing is going on.
  function settleCoreMode() {
    if (client.busy || voice.speaking || voice.ptt.recorder) return;
    setCoreMode(voice.wake.enabled ? 'WAKE ARMED' : 'STANDBY');
  }

  // ---------------------------------------------------------------------------------------------
  // Maintenance buttons

  async function runAutomation() {
    const r = await request('/api/automation/run', { method: 'POST' });
    notify(`Einkauf ${Number(r.groceries) || 0} · Reminder ${Number(r.reminders) || 0} · Kanban ${Number(r.kanban) || 0}`);
    await loadState();
  }

  async function runKanbanAI() {
    const r = await request('/api/ai/kanban', { method: 'POST' });
    notify(`${Number(r.updated) || 0} KI-Karten gepflegt`);
    await loadState();
  }

  async function runScout() {
    setCoreMode('SCANNING');
    try {
      const r = await request('/api/ai/scout', { method: 'POST' });
      notify(`${Number(r.created) || 0} neue Aufgabe(n)`);
      await loadState();
    } finally {
      settleCoreMode();
    }
  }

  async function reindex() {
    const r = await request('/api/rag/reindex', { method: 'POST' });
    notify(`${Number(r.indexed) || 0} Dokument(e), ${Number(r.chunks) || 0} Chunks`);
    await loadState();
  }

  async function exportDebug() {
    const data = await request('/api/debug/export?limit=10000', { raw: true });
    const url = URL.createObjectURL(data);
    const link = h('a', { href: url, download: 'orvane-debug.json', hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 30000);
    notify(client.lastTraceId
      ? `Debug-Export · letzter Trace ${client.lastTraceId.slice(-12)}`
      : 'Debug-Export wird erstellt');
  }

  async function clearTrace() {
    if (!window.confirm(TEXT.confirmClearTrace)) return;
    await request('/api/debug', { method: 'DELETE' });
    notify('Debug-Trace geleert');
  }

  // ---------------------------------------------------------------------------------------------
  // Documents

  let uploading = false;

  // A server message as one short line: the first line of text, without program noise.
  function oneLine(text) {
    const first = str(text).split(/\r?\n/).map((l) => l.trim()).find(Boolean) || 'Fehler';
    return first.length > 160 ? `${first.slice(0, 157)}…` : first;
  }

  async function uploadDocument(file) {
    if (!file || uploading) return;
    uploading = true;
    const zone = $('#dropzone');
    const title = $('#dropzone-title');
    const label = title.textContent;
    zone.classList.add('busy');
    title.textContent = 'INDEXING';
    notify(TEXT.indexing);
    setCoreMode('INDEXING');
    try {
      const form = new FormData();
      form.append('file', file, file.name);
      const answer = await request('/api/documents', { method: 'POST', form });
      notify(answer && answer.indexed ? TEXT.indexed : TEXT.indexFailed, answer && answer.indexed ? 'info' : 'warn');
      await loadState();
    } catch (err) {
      notify(`Upload fehlgeschlagen: ${oneLine(errorText(err))}`, 'error');
    } finally {
      uploading = false;
      zone.classList.remove('busy');
      title.textContent = label;
      $('#file-input').value = '';
      settleCoreMode();
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Voice

  function micSupported() {
    return Boolean(navigator.mediaDevices && navigator.mediaDevices.getUserMedia) &&
      typeof window.MediaRecorder === 'function';
  }

  function recordingFormat() {
    for (const [type, ext] of RECORDING_FORMATS) {
      try {
        if (MediaRecorder.isTypeSupported(type)) return { type, ext };
      } catch { /* unsupported query */ }
    }
    return { type: '', ext: '.webm' };
  }

  function extensionFor(mimeType, fallback) {
    const type = lower(mimeType);
    if (type.includes('ogg')) return '.ogg';
    if (type.includes('mp4')) return '.mp4';
    if (type.includes('webm')) return '.webm';
    return fallback;
  }

  function releaseStream(stream) {
    if (stream) for (const track of stream.getTracks()) track.stop();
  }

  function newRecorder(stream, format) {
    return format.type ? new MediaRecorder(stream, { mimeType: format.type }) : new MediaRecorder(stream);
  }

  async function transcribe(blob, ext) {
    const form = new FormData();
    form.append('audio', blob, `voice${ext}`);
    const answer = await request('/api/voice/transcribe', { method: 'POST', form });
    return str(answer && answer.text).trim();
  }

  function showOverlay(module, word, text) {
    clearTimeout(voice.overlayTimer);
    $('#voice-module').textContent = module;
    $('#voice-word').textContent = word;
    $('#voice-text').textContent = text;
    $('#voice-close').textContent = voice.ptt.recorder ? 'SENDEN' : 'SCHLIESSEN';
    $('#voice-overlay').hidden = false;
  }

  // The overlay's button sends a running recording, otherwise it closes the overlay.
  function overlayButton() {
    if (voice.ptt.recorder) pushToTalk(voice.ptt.module);
    else hideOverlay();
  }

  function hideOverlay() {
    clearTimeout(voice.overlayTimer);
    $('#voice-overlay').hidden = true;
  }

  function hideOverlayAfter(ms) {
    clearTimeout(voice.overlayTimer);
    voice.overlayTimer = setTimeout(hideOverlay, ms);
  }

  function markRecording(on) {
    for (const button of $$('[data-mic]')) button.classList.toggle('recording', on);
  }

  async function pushToTalk(module) {
    if (voice.ptt.recorder) {
      if (voice.ptt.recorder.state !== 'inactive') voice.ptt.recorder.stop();
      return;
    }
    if (!sttReady()) {
      notify(TEXT.noWhisper, 'warn');
      return;
    }
    if (!micSupported()) {
      notify(TEXT.noMic, 'error');
      return;
    }
    pauseWake();
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia(MIC_CONSTRAINTS);
    } catch (err) {
      notify(`Mikrofon: ${errorText(err)}`, 'error');
      resumeWake();
      return;
    }
    const format = recordingFormat();
    let recorder;
    try {
      recorder = newRecorder(stream, format);
    } catch (err) {
      releaseStream(stream);
      notify(`Mikrofon: ${errorText(err)}`, 'error');
      resumeWake();
      return;
    }
    voice.ptt = { recorder, stream, chunks: [], module };
    recorder.addEventListener('dataavailable', (ev) => {
      if (ev.data && ev.data.size) voice.ptt.chunks.push(ev.data);
    });
    recorder.addEventListener('stop', () => finishPushToTalk(format));
    recorder.start();
    markRecording(true);
    showOverlay(module || 'GLOBAL', 'LISTENING', TEXT.speakNow);
    setCoreMode('LISTENING');
  }

  async function finishPushToTalk(format) {
    const { recorder, stream, chunks, module } = voice.ptt;
    releaseStream(stream);
    voice.ptt = { recorder: null, stream: null, chunks: [], module: null };
    markRecording(false);
    const type = recorder.mimeType || format.type;
    const blob = new Blob(chunks, type ? { type } : undefined);
    showOverlay(module || 'GLOBAL', 'TRANSCRIBE', '…');
    setCoreMode('TRANSCRIBE');
    try {
      const text = await transcribe(blob, extensionFor(type, format.ext));
      showOverlay(module || 'GLOBAL', text ? 'COMMAND' : 'LISTENING', text || TEXT.noSpeech);
      hideOverlayAfter(text ? 1800 : 2400);
      if (text) {
        setCoreMode('COMMAND');
        sendChat(text, { module, spoken: true });
      } else {
        settleCoreMode();
      }
    } catch (err) {
      hideOverlay();
      notify(errorText(err), 'error');
      settleCoreMode();
    } finally {
      resumeWake();
    }
  }

  // Records one fixed-length piece from the wake stream.
  function recordPiece(stream, format, ms) {
    return new Promise((resolve, reject) => {
      const recorder = newRecorder(stream, format);
      const chunks = [];
      recorder.addEventListener('dataavailable', (ev) => { if (ev.data && ev.data.size) chunks.push(ev.data); });
      recorder.addEventListener('stop', () => resolve(new Blob(chunks, { type: recorder.mimeType || format.type })));
      recorder.addEventListener('error', (ev) => reject(ev.error || new Error('Aufnahmefehler')));
      recorder.start();
      setTimeout(() => { if (recorder.state !== 'inactive') recorder.stop(); }, ms);
    });
  }

  function renderWake(on) {
    $('#wake-state').textContent = on ? 'HOT' : 'OFF';
    $('#wake-switch').checked = on || voice.wake.enabled;
    $('#wake-help').textContent = on
      ? `Sag „${wakeWord().toUpperCase()}“ und danach deinen Befehl.`
      : wakeHelpIdle();
  }

  async function switchWake(on) {
    if (!on) {
      stopWake();
      return;
    }
    if (!sttReady()) {
      $('#wake-switch').checked = false;
      notify(TEXT.wakeNeedsWhisper, 'warn');
      return;
    }
    if (!micSupported()) {
      $('#wake-switch').checked = false;
      notify(TEXT.noMic, 'error');
      return;
    }
    voice.wake.enabled = true;
    await wakeLoop();
  }

  function stopWake() {
    voice.wake.enabled = false;
    voice.wake.token += 1;
    voice.wake.armedUntil = 0;
    releaseStream(voice.wake.stream);
    voice.wake.stream = null;
    $('#wake-switch').checked = false;
    renderWake(false);
    settleCoreMode();
  }

  // A push-to-talk recording takes the microphone: the wake loop ends but the switch stays on.
  function pauseWake() {
    if (!voice.wake.enabled) return;
    voice.wake.token += 1;
    releaseStream(voice.wake.stream);
    voice.wake.stream = null;
  }

  function resumeWake() {
    if (voice.wake.enabled && $('#wake-switch').checked && !voice.wake.stream) wakeLoop();
  }

  function wakeFailed(err) {
    notify(`Wake-Word: ${errorText(err)}`, 'error');
    stopWake();
  }

  async function wakeLoop() {
    const token = ++voice.wake.token;
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia(MIC_CONSTRAINTS);
    } catch (err) {
      if (token === voice.wake.token) wakeFailed(err);
      return;
    }
    if (token !== voice.wake.token || !voice.wake.enabled) {
      releaseStream(stream);
      return;
    }
    voice.wake.stream = stream;
    renderWake(true);
    if (!client.busy && !voice.speaking) setCoreMode('WAKE ARMED');
    const format = recordingFormat();
    while (voice.wake.enabled && token === voice.wake.token) {
      let piece;
      try {
        piece = await recordPiece(stream, format, WAKE_PIECE_MS);
      } catch (err) {
        if (token === voice.wake.token) wakeFailed(err);
        return;
      }
      if (token !== voice.wake.token || !voice.wake.enabled) break;
      if (voice.speaking || piece.size < WAKE_MIN_BYTES || voice.wake.busy) continue;
      voice.wake.busy = true;
      transcribe(piece, extensionFor(piece.type, format.ext))
        .then((text) => { if (voice.wake.enabled) handleWakeText(text); })
        .catch((err) => notify(errorText(err), 'error'))
        .finally(() => { voice.wake.busy = false; });
    }
  }

  const WAKE_REST_TRIM = /^[\s,.:;!-]+/;

  // Looks for the wake word in one transcribed piece and sends what follows it, or the next
  // piece while the word is still armed.
  function handleWakeText(raw) {
    const text = str(raw).trim();
    if (!text) return;
    const word = wakeWord().toLowerCase();
    const folded = text.toLowerCase();
    const at = folded.indexOf(word);
    if (at >= 0) {
      const source = folded.length === text.length ? text : folded;
      const rest = source.slice(at + word.length).replace(WAKE_REST_TRIM, '');
      voice.wake.armedUntil = Date.now() + WAKE_ARMED_MS;
      showOverlay('GLOBAL', 'WAKE CONFIRMED', rest || TEXT.listeningForMore);
      hideOverlayAfter(WAKE_OVERLAY_MS);
      if (rest.length > 1) {
        voice.wake.armedUntil = 0;
        sendChat(rest, { spoken: true });
      }
      return;
    }
    if (Date.now() <= voice.wake.armedUntil && text.length > 1) {
      voice.wake.armedUntil = 0;
      showOverlay('GLOBAL', 'COMMAND', text);
      hideOverlayAfter(1800);
      sendChat(text, { spoken: true });
    }
  }

  function plainReply(text) {
    return str(text).replace(/\*\*([^*]+?)\*\*/g, '$1').replace(/`([^`]+?)`/g, '$1');
  }

  async function speakReply(text) {
    const spoken = plainReply(text).trim();
    if (!spoken || !ttsReady()) return;
    voice.speaking = true;
    setCoreMode('SPEAKING');
    try {
      const audio = await request('/api/voice/speak', { method: 'POST', json: { text: spoken } });
      if (!(audio instanceof Blob)) throw new Error('keine Audiodaten');
      const url = URL.createObjectURL(audio);
      try {
        const player = new Audio(url);
        await new Promise((resolve, reject) => {
          player.addEventListener('ended', resolve);
          player.addEventListener('error', () => reject(new Error('Wiedergabe fehlgeschlagen')));
          player.play().catch(reject);
        });
      } finally {
        URL.revokeObjectURL(url);
      }
    } catch (err) {
      notify(`TTS: ${errorText(err)}`, 'error');
    } finally {
      voice.speaking = false;
      settleCoreMode();
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Theme and view

  function applyTheme(theme, { store = true } = {}) {
    const value = THEMES.includes(theme) ? theme : 'orvane';
    document.body.dataset.theme = value;
    if (store) storage.set(THEME_KEY, value);
    for (const button of $$('[data-theme-target]')) {
      button.classList.toggle('active', button.dataset.themeTarget === value);
      button.setAttribute('aria-pressed', String(button.dataset.themeTarget === value));
    }
    applyVisibility();
  }

  function applyView(view, { store = true } = {}) {
    const value = VIEWS.includes(view) ? view : 'home';
    document.body.dataset.view = value;
    if (store) storage.set(VIEW_KEY, value);
    const [eyebrow, title, subtitle] = VIEW_HEADINGS[value];
    $('#view-eyebrow').textContent = eyebrow;
    $('#view-title').textContent = title;
    $('#view-subtitle').textContent = subtitle;
    for (const button of $$('.nav-item')) button.classList.toggle('active', button.dataset.viewTarget === value);
    applyVisibility();
    window.scrollTo(0, 0);
  }

  // HUD shows every panel; the clean theme shows the panels of the current view only.
  function applyVisibility() {
    const clean = document.body.dataset.theme === 'apple';
    const view = document.body.dataset.view;
    for (const el of $$('[data-views]')) {
      const views = el.dataset.views.split(/\s+/);
      el.hidden = clean ? !views.includes(view) : el.classList.contains('clean-only');
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Clock

  let lastMinute = -1;

  function tick() {
    const now = new Date();
    if (client.loaded && now.getMinutes() !== lastMinute) {
      if (lastMinute !== -1) renderHome();
      lastMinute = now.getMinutes();
    }
    $('#clock').textContent = fmtClock.format(now);
    $('#long-date').textContent = fmtLongDate.format(now);
  }

  // ---------------------------------------------------------------------------------------------
  // Wiring

  function wire() {
    // Skip links move keyboard focus, not only the scroll position.
    for (const link of $$('.skip-link')) {
      link.addEventListener('click', (ev) => {
        const target = document.querySelector(link.getAttribute('href'));
        if (!target) return;
        ev.preventDefault();
        if (target.tabIndex < 0 && !target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
        target.focus();
        target.scrollIntoView({ block: 'start' });
      });
    }
    for (const button of $$('[data-theme-target]')) {
      button.addEventListener('click', () => applyTheme(button.dataset.themeTarget));
    }
    for (const button of $$('[data-view-target]')) {
      button.addEventListener('click', () => applyView(button.dataset.viewTarget));
    }
    for (const button of $$('[data-add]')) {
      button.addEventListener('click', () => openDialog(button.dataset.add));
    }
    for (const button of $$('[data-mic]')) {
      button.addEventListener('click', () => pushToTalk(button.dataset.mic || null));
    }

    const input = $('#command-input');
    const form = $('#command-form');
    // The field keeps a refused command so that it can be sent again.
    const submit = () => sendChat(input.value, { onAccepted: () => { input.value = ''; } });
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      submit();
    });
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        submit();
      }
    });

    $('#btn-automation').addEventListener('click', (ev) => runAction(ev.currentTarget, 'SYNCHRONIZING', runAutomation));
    $('#btn-scout').addEventListener('click', (ev) => runAction(ev.currentTarget, 'SCANNING', runScout));
    $('#btn-kanban-ai').addEventListener('click', (ev) => runAction(ev.currentTarget, 'ORGANIZING', runKanbanAI));
    $('#btn-reindex').addEventListener('click', (ev) => runAction(ev.currentTarget, 'INDEXING', reindex));
    $('#btn-export').addEventListener('click', (ev) => runAction(ev.currentTarget, 'PROCESSING', exportDebug));
    $('#btn-clear-trace').addEventListener('click', (ev) => runAction(ev.currentTarget, 'PROCESSING', clearTrace));
    $('#btn-clear-chat').addEventListener('click', (ev) => runAction(ev.currentTarget, 'PROCESSING', clearChat));

    $('#entity-form').addEventListener('submit', submitDialog);
    $('#dialog-cancel').addEventListener('click', closeDialog);
    $('#entity-dialog').addEventListener('close', () => { dialogKind = null; });

    const zone = $('#dropzone');
    const fileInput = $('#file-input');
    fileInput.addEventListener('change', () => uploadDocument(fileInput.files && fileInput.files[0]));
    zone.addEventListener('dragover', (ev) => {
      ev.preventDefault();
      zone.classList.add('drop-target');
    });
    zone.addEventListener('dragleave', () => zone.classList.remove('drop-target'));
    zone.addEventListener('drop', (ev) => {
      ev.preventDefault();
      zone.classList.remove('drop-target');
      const file = ev.dataTransfer && ev.dataTransfer.files && ev.dataTransfer.files[0];
      if (file) uploadDocument(file);
    });

    $('#wake-switch').addEventListener('change', (ev) => switchWake(ev.target.checked));
    $('#voice-close').addEventListener('click', overlayButton);

    window.addEventListener('pagehide', () => {
      releaseStream(voice.ptt.stream);
      releaseStream(voice.wake.stream);
      voice.wake.enabled = false;
      voice.wake.token += 1;
    });
  }

  function start() {
    applyTheme(storage.get(THEME_KEY), { store: false });
    applyView(storage.get(VIEW_KEY), { store: false });
    wire();
    tick();
    setInterval(tick, 1000);
    renderSourceRail({});
    setCoreMode('STANDBY');
    renderLoading();
    $('#conversation').replaceChildren();
    appendMessage('assistant', TEXT.greeting, 'ORVANE');
    loadState();
    setInterval(loadState, POLL_MS);
    // Back from a lost connection or a hidden tab: look at once instead of at the next tick.
    window.addEventListener('online', () => loadState());
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') loadState(); });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
