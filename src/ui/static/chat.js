// Chat with the agent (one command at a time), the source rail, the core mode word, the
// maintenance buttons and the document upload.
import { $, MODE_SETTLE_MS, STILL_MODES, TEXT, client, errorText, h, list, loadState, notify, percent, request, str, voice } from '/core.js';
import { speakReply } from '/voice.js';

// ---------------------------------------------------------------------------------------------
// Chat

// **bold** and `code` become emphasis and code; line breaks stay (the bubble keeps white space).
export function formatReply(text) {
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

export function appendMessage(role, text, label) {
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

export function drawInitialChat() {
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

export function replyLabel(answer) {
  if (answer.mode === 'action' || list(answer.automations).length > 0) return 'ORVANE // COMMIT';
  if (answer.mode === 'clarification') return 'ORVANE // CLARIFY';
  return 'ORVANE';
}

export function railChip(text, kind, title) {
  return h('span', { class: `rail-chip rail-${kind}`, title: title || undefined }, text);
}

export function renderSourceRail(answer) {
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
export async function sendChat(raw, { module = null, spoken = false, onAccepted } = {}) {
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

export async function clearChat() {
  await request('/api/chat', { method: 'DELETE' });
  client.state.chat = [];
  client.chatDrawn = true;
  $('#conversation').replaceChildren();
  appendMessage('assistant', TEXT.chatCleared, 'ORVANE // COMMIT');
  notify('Chatverlauf geleert');
}

// ---------------------------------------------------------------------------------------------
// Core mode

export function setCoreMode(mode) {
  $('#core-mode').textContent = mode;
  const deck = $('#deck');
  deck.dataset.mode = mode;
  deck.classList.toggle('animated', !STILL_MODES.has(mode));
}

// The resting mode once nothing is going on.
export function settleCoreMode() {
  if (client.busy || voice.speaking || voice.ptt.recorder) return;
  setCoreMode(voice.wake.enabled ? 'WAKE ARMED' : 'STANDBY');
}

// ---------------------------------------------------------------------------------------------
// Maintenance buttons

export async function runAutomation() {
  const r = await request('/api/automation/run', { method: 'POST' });
  notify(`Einkauf ${Number(r.groceries) || 0} · Reminder ${Number(r.reminders) || 0} · Kanban ${Number(r.kanban) || 0}`);
  await loadState();
}

export async function runKanbanAI() {
  const r = await request('/api/ai/kanban', { method: 'POST' });
  notify(`${Number(r.updated) || 0} KI-Karten gepflegt`);
  await loadState();
}

export async function runScout() {
  setCoreMode('SCANNING');
  try {
    const r = await request('/api/ai/scout', { method: 'POST' });
    notify(`${Number(r.created) || 0} neue Aufgabe(n)`);
    await loadState();
  } finally {
    settleCoreMode();
  }
}

export async function reindex() {
  const r = await request('/api/rag/reindex', { method: 'POST' });
  notify(`${Number(r.indexed) || 0} Dokument(e), ${Number(r.chunks) || 0} Chunks`);
  await loadState();
}

export async function exportDebug() {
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

export async function clearTrace() {
  if (!window.confirm(TEXT.confirmClearTrace)) return;
  await request('/api/debug', { method: 'DELETE' });
  notify('Debug-Trace geleert');
}

// ---------------------------------------------------------------------------------------------
// Documents

let uploading = false;

// A server message as one short line: the first line of text, without program noise.
export function oneLine(text) {
  const first = str(text).split(/\r?\n/).map((l) => l.trim()).find(Boolean) || 'Fehler';
  return first.length > 160 ? `${first.slice(0, 157)}…` : first;
}

export async function uploadDocument(file) {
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

