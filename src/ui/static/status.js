// The system status: the header chips, the model tag, the controls that depend on the models,
// the trace and the voice programs (disabled with the reason when they cannot work), and the
// clean theme's system card.
import { $, $$, OFFLINE_TEXT, client, h, list, lower, str, voice } from '/core.js';

export function knownModel(name) {
  const n = lower(name);
  return n !== '' && n !== 'auto';
}

export function chatReady(system) {
  const status = system.ollama || {};
  return status.chatReady !== false && knownModel(status.model ?? system.model);
}

export function embeddingReady(system) {
  const status = system.ollama || {};
  return status.embeddingReady !== false && knownModel(status.embeddingModel ?? system.embeddingModel);
}

export function traceEnabled(system) {
  return Boolean(system.debug && system.debug.enabled === true);
}

export function sttReady() {
  const v = client.state.system.voice || {};
  return v.sttReady === true;
}

export function ttsReady() {
  const v = client.state.system.voice || {};
  return v.ttsReady === true;
}

export function wakeWord() {
  const v = client.state.system.voice || {};
  return str(v.wakeWord).trim() || 'orvane';
}

export function setChip(selector, value, title, tone) {
  const chip = $(selector);
  if (!chip) return;
  chip.querySelector('[data-value]').textContent = value;
  chip.title = title || '';
  chip.dataset.tone = tone || '';
}

export function statusSummary(system) {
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

export function renderStatus() {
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

// Buttons whose use depends on the system status, disabled with the reason beside them; a button
// whose request runs keeps its progress state.
export function renderControls() {
  const system = client.state.system;
  const enable = (selector, on, reason) => {
    const button = $(selector);
    if (!button || button.dataset.busy) return;
    button.disabled = !on;
    button.title = on ? '' : reason;
    let note = document.getElementById(`${button.id}-reason`);
    if (!on && !note) {
      note = h('span', { class: 'disabled-reason', id: `${button.id}-reason` });
      button.after(note);
      button.setAttribute('aria-describedby', note.id);
    }
    if (note) {
      note.textContent = on ? '' : reason;
      note.hidden = on;
    }
  };
  const noChat = 'Braucht ein lokales Chat-Modell (Ollama).';
  enable('#btn-kanban-ai', chatReady(system), noChat);
  enable('#btn-scout', chatReady(system), noChat);
  enable('#btn-reindex', embeddingReady(system), 'Braucht ein lokales Embedding-Modell (Ollama).');
  const noTrace = 'Der Debug-Trace ist ausgeschaltet.';
  enable('#btn-export', traceEnabled(system), noTrace);
  enable('#btn-clear-trace', traceEnabled(system), noTrace);
}

// What is missing for speech input and output, in German; empty when both work.
export function voiceMissing(v) {
  const parts = [];
  if (v.sttReady !== true) {
    const missing = [];
    if (v.ffmpegReady !== true) missing.push('ffmpeg');
    if (v.whisperReady !== true) missing.push('whisper-cli mit Whisper-Modell');
    parts.push(`Spracheingabe ist nicht eingerichtet: auf dem Server fehlt ${missing.join(' und ') || 'die Spracherkennung'}. ` +
      'Die Mikrofone und das Wake-Word bleiben bis dahin aus.');
  }
  if (v.ttsReady !== true) parts.push('Sprachausgabe ist nicht eingerichtet: auf dem Server fehlt piper mit Stimmmodell; Antworten werden nicht vorgelesen.');
  return parts.join(' ');
}

export function renderVoiceStatus(v) {
  const item = (label, ok) => h('div', { class: 'status-item', dataset: { tone: ok ? 'good' : '' } },
    h('span', null, label), h('b', null, ok ? 'READY' : 'SETUP'));
  $('#voice-status').replaceChildren(
    item('FFMPEG', v.ffmpegReady === true),
    item('WHISPER', v.whisperReady === true),
    item('PIPER', v.piperReady === true),
    h('div', { class: 'status-item' }, h('span', null, 'WAKE WORD'), h('b', null, wakeWord().toUpperCase())));
  // Without recognition every microphone and the wake switch are off, explained once here.
  const stt = v.sttReady === true;
  for (const button of $$('[data-mic]')) {
    if (button.classList.contains('recording')) continue;
    button.disabled = !stt;
    if (stt) button.removeAttribute('aria-describedby');
    else button.setAttribute('aria-describedby', 'voice-missing');
  }
  const wakeSwitch = $('#wake-switch');
  if (!voice.wake.enabled) wakeSwitch.disabled = !stt;
  const missing = voiceMissing(v);
  const note = $('#voice-missing');
  note.textContent = missing;
  note.hidden = !missing;
  if (!voice.wake.enabled) $('#wake-help').textContent = wakeHelpIdle();
}
// Wake-word help while the switch is off; without recognition the voice panel's note explains.
export function wakeHelpIdle() {
  return sttReady() ? `Einschalten, dann „${wakeWord().toUpperCase()}“ und den Befehl sagen.` : '';
}

export function renderSystemCard(s) {
  const row = (label, value) => h('div', { class: 'kv' }, h('span', null, label), h('b', null, value));
  $('#system-card').dataset.tone = client.offline ? 'bad' : '';
  $('#system-card .glance-body').replaceChildren(
    row('CORE', s.core), row('RAG', s.rag), row('STT', s.stt), row('TTS', s.tts),
    h('div', { class: 'glance-note' }, client.offline ? OFFLINE_TEXT : s.tag));
}

