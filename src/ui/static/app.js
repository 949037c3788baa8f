// ORVANE dashboard client, an ES module loaded by index.html (no build step). It keeps no data
// of its own: it reloads GET /api/state after each change and every 9 seconds (a conditional
// poll: an unchanged state costs a 304 and no redraw, a changed one redraws only the rows whose
// records changed). The modules by concern:
//   core.js     state client and polling, requests, notices, dates in the household's zone
//   status.js   status chips and the controls that depend on models, trace and voice
//   lists.js    keyed rows, first rows and sheets on a phone, ticked rows kept in place
//   panels.js   the panels' lists;  edits.js  ticks, deletes, kanban moves
//   dialogs.js  the entity dialog;  chat.js  chat, source rail, maintenance buttons, upload
//   voice.js    push-to-talk and wake word;  offline.js  offline grocery queue, service worker
// This file wires the page: theme and view, clock, skip links, and window.orvane, the seam
// through which further feature modules use the client.
import {
  appendMessage, clearChat, clearTrace, exportDebug, reindex, renderSourceRail, runAutomation, runKanbanAI, runScout,
  sendChat, setCoreMode, uploadDocument,
} from '/chat.js';
import {
  $, $$, POLL_MS, TEXT, THEMES, THEME_KEY, VIEWS, VIEW_HEADINGS, VIEW_KEY, client, fmtClock, fmtLongDate, h,
  loadState, notify, request, runAction, storage, voice,
} from '/core.js';
import { openDialog, wireDialog } from '/dialogs.js';
import { closeSheet, onFreezeEnd, onSheetChange, thawAll } from '/lists.js';
import { registerServiceWorker } from '/offline.js';
import { SECTIONS, preservingFocus, render, renderLoading, renderSection } from '/panels.js';
import { overlayButton, pushToTalk, releaseStream, switchWake } from '/voice.js';

// The seam for feature modules: the element builder, the JSON request helper (rejecting with
// the server's German text), a reload, toasts and the last state; 'orvane:state' follows
// every successful state load.
window.orvane = {
  h,
  request: (method, path, body) => request(path, body instanceof FormData
    ? { method, form: body } : { method, json: body }),
  refresh: () => loadState(),
  toast: (text, options = {}) => notify(text, options.kind || 'info', options),
  state: () => client.state,
};

// ---------------------------------------------------------------------------------------------
// Theme and view

function applyTheme(theme, { store = true } = {}) {
  const value = THEMES.includes(theme) ? theme : 'orvane';
  if (document.body.dataset.theme !== value) leaveView();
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
  if (document.body.dataset.view !== value) leaveView();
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

// Leaving a view: an open sheet closes, ticked rows take their sorted places.
function leaveView() {
  closeSheet();
  thawAll();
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
// Clock: the household's time (the zone of the state's system block)

let lastMinute = -1;

function tick() {
  const now = new Date();
  if (client.loaded && now.getMinutes() !== lastMinute) {
    // Today's appointments leave the agenda once they are over; "next" moves on.
    if (lastMinute !== -1) render({ changed: new Set(['events', 'mealPlans']) });
    lastMinute = now.getMinutes();
  }
  const clock = fmtClock.format(now);
  if ($('#clock').textContent !== clock) $('#clock').textContent = clock;
  const long = fmtLongDate.format(now);
  if ($('#long-date').textContent !== long) $('#long-date').textContent = long;
  $('#clock').dateTime = now.toISOString();
}

// ---------------------------------------------------------------------------------------------
// Skip links: one per panel, and the command field. A panel of another clean view is reached by
// switching to that view.

const SKIP_TARGETS = [
  ['#command-input', 'Zum Befehlsfeld springen'], ['#panel-calendar', 'Zum Kalender'], ['#panel-tasks', 'Zu den Aufgaben'],
  ['#panel-kanban', 'Zum Kanban-Board'], ['#panel-groceries', 'Zur Einkaufsliste'], ['#panel-meals', 'Zum Essensplan'],
  ['#panel-recipes', 'Zu den Rezepten'], ['#panel-reminders', 'Zu den Erinnerungen'], ['#panel-documents', 'Zu den Dokumenten'],
  ['#panel-voice', 'Zur Systemsteuerung'], ['#panel-activity', 'Zur Aktivität'],
];

function wireSkipLinks() {
  const nav = $('#skip-links');
  nav.replaceChildren(...SKIP_TARGETS.map(([href, label]) => h('a', { class: 'skip-link', href }, label)));
  nav.addEventListener('click', (ev) => {
    const link = ev.target.closest('a.skip-link');
    if (!link) return;
    const target = document.querySelector(link.getAttribute('href'));
    if (!target) return;
    ev.preventDefault();
    const section = target.closest('[data-views]');
    if (section && section.hidden && document.body.dataset.theme === 'apple') applyView(section.dataset.views.split(/\s+/)[0]);
    if (!target.matches('input, textarea, select, button') && !target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    target.focus({ preventScroll: true });
    target.scrollIntoView({ block: 'start' });
  });
}

// ---------------------------------------------------------------------------------------------
// Wiring

function wire() {
  wireSkipLinks();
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
  for (const button of $$('.sheet-back')) button.addEventListener('click', () => { closeSheet(); thawAll(); });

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

  wireDialog();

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

  // A sheet or a thawed list redraws its panel; a phone turned to a wide screen redraws all.
  const SECTION_OF_PANEL = {
    'panel-calendar': 'calendar', 'panel-tasks': 'tasks', 'panel-kanban': 'kanban', 'panel-groceries': 'groceries',
    'panel-meals': 'meals', 'panel-recipes': 'recipes', 'panel-reminders': 'reminders', 'panel-documents': 'documents',
    'panel-activity': 'activity',
  };
  onSheetChange((panelId) => renderSection(SECTION_OF_PANEL[panelId]));
  onFreezeEnd((name) => renderSection({ tasks: 'tasks', groceries: 'groceries', reminders: 'reminders' }[name]));
  window.matchMedia('(max-width: 760px)').addEventListener('change', () => {
    closeSheet();
    if (client.loaded) preservingFocus(() => { for (const s of Object.values(SECTIONS)) s.draw(); });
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
  registerServiceWorker();
}

start();
