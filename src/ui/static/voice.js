// Voice: push-to-talk from any microphone button, the wake-word loop, and reading replies out.
// The controls are disabled while recognition is not set up (status.js explains why).
import { sendChat, setCoreMode, settleCoreMode } from '/chat.js';
import { $, $$, MIC_CONSTRAINTS, RECORDING_FORMATS, TEXT, WAKE_ARMED_MS, WAKE_MIN_BYTES, WAKE_OVERLAY_MS, WAKE_PIECE_MS, client, errorText, lower, notify, request, str, voice } from '/core.js';
import { sttReady, ttsReady, wakeHelpIdle, wakeWord } from '/status.js';

// ---------------------------------------------------------------------------------------------
// Voice

export function micSupported() {
  return Boolean(navigator.mediaDevices && navigator.mediaDevices.getUserMedia) &&
    typeof window.MediaRecorder === 'function';
}

export function recordingFormat() {
  for (const [type, ext] of RECORDING_FORMATS) {
    try {
      if (MediaRecorder.isTypeSupported(type)) return { type, ext };
    } catch { /* unsupported query */ }
  }
  return { type: '', ext: '.webm' };
}

export function extensionFor(mimeType, fallback) {
  const type = lower(mimeType);
  if (type.includes('ogg')) return '.ogg';
  if (type.includes('mp4')) return '.mp4';
  if (type.includes('webm')) return '.webm';
  return fallback;
}

export function releaseStream(stream) {
  if (stream) for (const track of stream.getTracks()) track.stop();
}

export function newRecorder(stream, format) {
  return format.type ? new MediaRecorder(stream, { mimeType: format.type }) : new MediaRecorder(stream);
}

export async function transcribe(blob, ext) {
  const form = new FormData();
  form.append('audio', blob, `voice${ext}`);
  const answer = await request('/api/voice/transcribe', { method: 'POST', form });
  return str(answer && answer.text).trim();
}

export function showOverlay(module, word, text) {
  clearTimeout(voice.overlayTimer);
  $('#voice-module').textContent = module;
  $('#voice-word').textContent = word;
  $('#voice-text').textContent = text;
  $('#voice-close').textContent = voice.ptt.recorder ? 'SENDEN' : 'SCHLIESSEN';
  $('#voice-overlay').hidden = false;
}

// The overlay's button sends a running recording, otherwise it closes the overlay.
export function overlayButton() {
  if (voice.ptt.recorder) pushToTalk(voice.ptt.module);
  else hideOverlay();
}

export function hideOverlay() {
  clearTimeout(voice.overlayTimer);
  $('#voice-overlay').hidden = true;
}

export function hideOverlayAfter(ms) {
  clearTimeout(voice.overlayTimer);
  voice.overlayTimer = setTimeout(hideOverlay, ms);
}

export function markRecording(on) {
  for (const button of $$('[data-mic]')) button.classList.toggle('recording', on);
}

export async function pushToTalk(module) {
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

export async function finishPushToTalk(format) {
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
export function recordPiece(stream, format, ms) {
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

export function renderWake(on) {
  $('#wake-state').textContent = on ? 'HOT' : 'OFF';
  $('#wake-switch').checked = on || voice.wake.enabled;
  $('#wake-help').textContent = on
    ? `Sag „${wakeWord().toUpperCase()}“ und danach deinen Befehl.`
    : wakeHelpIdle();
}

export async function switchWake(on) {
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

export function stopWake() {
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
export function pauseWake() {
  if (!voice.wake.enabled) return;
  voice.wake.token += 1;
  releaseStream(voice.wake.stream);
  voice.wake.stream = null;
}

export function resumeWake() {
  if (voice.wake.enabled && $('#wake-switch').checked && !voice.wake.stream) wakeLoop();
}

export function wakeFailed(err) {
  notify(`Wake-Word: ${errorText(err)}`, 'error');
  stopWake();
}

export async function wakeLoop() {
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

export const WAKE_REST_TRIM = /^[\s,.:;!-]+/;

// Looks for the wake word in one transcribed piece and sends what follows it, or the next
// piece while the word is still armed.
export function handleWakeText(raw) {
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

export function plainReply(text) {
  return str(text).replace(/\*\*([^*]+?)\*\*/g, '$1').replace(/`([^`]+?)`/g, '$1');
}

export async function speakReply(text) {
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

