// Reminder alerts: while the dashboard is open, every reminder that is due (not done, its time
// passed, at most a day ago) is listed in one alert that stays until each entry is acted on:
// "Erledigt" ticks it, "In 10 Minuten" and "In 1 Stunde" move its time from now on. A newly due
// reminder plays a short chime made here, is spoken through the speech route when speech output
// is ready, and shows a system notification in a background tab once the household allowed
// them (a button, never an automatic prompt). Overdue reminders are marked in the list.
// "Später" folds the alert into a small button that stays on screen (a newly due reminder
// unfolds it again), so the page underneath stays usable.
//
// Talks to the rest of the page only through the core's seam: the 'orvane:state' event and
// window.orvane (h, request, refresh, toast, state). Its own elements live in #reminder-alert.
'use strict';

(() => {
  const DAY_MS = 24 * 60 * 60 * 1000;
  const LATE_MS = 60 * 1000;          // fired later than this after its time counts as late
  const CHECK_MS = 1000;              // due times are looked at every second, between polls
  const SNOOZES = [['In 10 Minuten', 10], ['In 1 Stunde', 60]];

  const fmtTime = new Intl.DateTimeFormat('de-DE', { hour: '2-digit', minute: '2-digit' });
  const fmtDay = new Intl.DateTimeFormat('de-DE', { weekday: 'short', day: '2-digit', month: '2-digit' });

  const alerts = {
    reminders: [],        // the reminder list of the last state
    speechReady: false,
    announced: new Set(), // "id@at" of reminders already chimed, spoken and notified on this page
    busy: new Set(),      // ids with a request in flight
    drawn: '',            // signature of what the alert shows
    soundBlocked: false,  // the browser refused to play before the page was touched
    folded: false,        // put aside with "Später"; shown as a small button
  };

  const core = () => window.orvane;
  const el = (...args) => core().h(...args);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const keyOf = (r) => `${str(r.id)}@${str(r.at)}`;

  function dueTime(r) {
    const t = Date.parse(str(r.at));
    return Number.isFinite(t) ? t : null;
  }

  // Not done, its time has come and it is at most a day late; oldest first.
  function dueReminders(now) {
    return alerts.reminders
      .filter((r) => {
        const t = dueTime(r);
        return !r.done && t !== null && t <= now && now - t <= DAY_MS && !alerts.busy.has(str(r.id));
      })
      .sort((a, b) => dueTime(a) - dueTime(b));
  }

  function isLate(r, now) {
    const t = dueTime(r);
    const fired = Date.parse(str(r.notifiedAt));
    const seen = Number.isFinite(fired) ? fired : now;
    return t !== null && seen - t > LATE_MS;
  }

  function shownTime(t, now) {
    const d = new Date(t);
    const today = new Date(now).toDateString() === d.toDateString();
    return today ? `${fmtTime.format(d)} Uhr` : `${fmtDay.format(d)} ${fmtTime.format(d)} Uhr`;
  }

  // RFC 3339 in the browser's zone with whole seconds, as the dialogs write times.
  function localRFC3339(d) {
    const pad = (n) => String(Math.abs(Math.trunc(n))).padStart(2, '0');
    const offset = -d.getTimezoneOffset();
    const zone = offset === 0 ? 'Z' : `${offset > 0 ? '+' : '-'}${pad(offset / 60)}:${pad(offset % 60)}`;
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:` +
      `${pad(d.getMinutes())}:${pad(d.getSeconds())}${zone}`;
  }

  // ---------------------------------------------------------------------------------------------
  // Sound: a two-note chime, synthesised once as a small WAV file.

  function chimeWav() {
    const rate = 22050;
    const notes = [[880, 0, 0.55], [659.25, 0.28, 0.9]];  // frequency, start s, length s
    const length = Math.ceil(rate * 1.2);
    const data = new Int16Array(length);
    for (let i = 0; i < length; i++) {
      const t = i / rate;
      let v = 0;
      for (const [freq, start, dur] of notes) {
        const u = t - start;
        if (u < 0 || u > dur) continue;
        const attack = Math.min(1, u / 0.008);
        v += attack * Math.exp(-4.5 * u) * (Math.sin(2 * Math.PI * freq * u) + 0.25 * Math.sin(4 * Math.PI * freq * u));
      }
      data[i] = Math.max(-1, Math.min(1, v * 0.35)) * 32767;
    }
    const buffer = new ArrayBuffer(44 + data.byteLength);
    const view = new DataView(buffer);
    const text = (offset, s) => { for (let i = 0; i < s.length; i++) view.setUint8(offset + i, s.charCodeAt(i)); };
    text(0, 'RIFF'); view.setUint32(4, 36 + data.byteLength, true); text(8, 'WAVE');
    text(12, 'fmt '); view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
    view.setUint32(24, rate, true); view.setUint32(28, rate * 2, true); view.setUint16(32, 2, true);
    view.setUint16(34, 16, true); text(36, 'data'); view.setUint32(40, data.byteLength, true);
    new Int16Array(buffer, 44).set(data);
    return new Blob([buffer], { type: 'audio/wav' });
  }

  let chime = null;
  let voice = null;

  function players() {
    if (chime) return;
    chime = el('audio', { id: 'reminder-chime', preload: 'auto', src: URL.createObjectURL(chimeWav()) });
    chime.dataset.playing = '0';
    chime.addEventListener('playing', () => { chime.dataset.playing = String(Number(chime.dataset.playing) + 1); });
    voice = el('audio', { id: 'reminder-voice', preload: 'none' });
    document.body.append(chime, voice);
  }

  async function play(audio) {
    try {
      audio.currentTime = 0;
      await audio.play();
      return true;
    } catch {
      // Browsers refuse sound until the page was touched once; the alert says so.
      if (!alerts.soundBlocked) {
        alerts.soundBlocked = true;
        alerts.drawn = '';
        update();
      }
      return false;
    }
  }

  function whenEnded(audio) {
    return new Promise((resolve) => {
      if (audio.paused || audio.ended) return resolve();
      audio.addEventListener('ended', resolve, { once: true });
      audio.addEventListener('pause', resolve, { once: true });
      setTimeout(resolve, 3000);
    });
  }

  async function speak(fresh) {
    const titles = fresh.map((r) => str(r.title)).join(', ');
    const text = fresh.length === 1 ? `Erinnerung: ${titles}` : `${fresh.length} Erinnerungen: ${titles}`;
    try {
      const wav = await core().request('POST', '/api/voice/speak', { text });
      if (!(wav instanceof Blob)) return;
      if (voice.src) URL.revokeObjectURL(voice.src);
      voice.src = URL.createObjectURL(wav);
      await play(voice);
    } catch {
      // Speech is an extra; the alert and the chime carry the reminder.
    }
  }

  function systemNotice(fresh, now) {
    if (!('Notification' in window) || Notification.permission !== 'granted' || !document.hidden) return;
    for (const r of fresh) {
      try {
        const body = `${isLate(r, now) ? 'Verspätet · ' : ''}fällig ${shownTime(dueTime(r), now)}`;
        const n = new Notification(`Erinnerung: ${str(r.title)}`, { body, tag: keyOf(r), requireInteraction: true });
        n.onclick = () => { window.focus(); n.close(); };
      } catch {
        // Some browsers allow notifications only from a service worker; the alert stays.
      }
    }
  }

  async function announce(fresh, now) {
    players();
    systemNotice(fresh, now);
    if (await play(chime)) await whenEnded(chime);
    if (alerts.speechReady) await speak(fresh);
  }

  // ---------------------------------------------------------------------------------------------
  // Actions

  async function save(r, change, doneText) {
    const id = str(r.id);
    alerts.busy.add(id);
    alerts.drawn = '';
    update();
    try {
      await core().request('POST', '/api/reminders', { ...r, ...change });
      core().toast(doneText);
    } catch (err) {
      core().toast(str(err && err.message ? err.message : err) || 'Fehler', { kind: 'error' });
    } finally {
      alerts.busy.delete(id);
      alerts.drawn = '';
      await core().refresh();
      update();
    }
  }

  function snooze(r, minutes) {
    const at = localRFC3339(new Date(Date.now() + minutes * 60 * 1000));
    save(r, { at }, `Erinnerung verschoben auf ${fmtTime.format(new Date(Date.parse(at)))} Uhr`);
  }

  async function allowNotifications() {
    try {
      await Notification.requestPermission();
    } catch {
      // An old browser without the promise form: nothing more to do.
    }
    alerts.drawn = '';
    update();
  }

  // ---------------------------------------------------------------------------------------------
  // Drawing

  function entry(r, now) {
    const late = isLate(r, now);
    return el('li', { class: `reminder-alert-item${late ? ' late' : ''}`, dataset: { id: str(r.id) } },
      el('div', { class: 'reminder-alert-text' },
        el('div', { class: 'reminder-alert-title' }, str(r.title)),
        el('div', { class: 'reminder-alert-when' },
          late ? `Verspätet · fällig war ${shownTime(dueTime(r), now)}` : `Fällig ${shownTime(dueTime(r), now)}`),
        str(r.notes).trim() ? el('div', { class: 'reminder-alert-notes' }, str(r.notes)) : null),
      el('div', { class: 'reminder-alert-actions' },
        el('button', { type: 'button', class: 'primary', dataset: { act: 'done' }, onclick: () => save(r, { done: true }, 'Erinnerung erledigt') }, 'Erledigt'),
        ...SNOOZES.map(([label, minutes]) =>
          el('button', { type: 'button', class: 'subtle', dataset: { act: `snooze-${minutes}` }, onclick: () => snooze(r, minutes) }, label))));
  }

  function drawAlert(due, now) {
    const box = document.getElementById('reminder-alert');
    if (!box) return;
    const permission = 'Notification' in window ? Notification.permission : 'unsupported';
    const signature = JSON.stringify([due.map((r) => [keyOf(r), str(r.title), str(r.notes), isLate(r, now)]),
      permission, alerts.soundBlocked, alerts.folded]);
    if (signature === alerts.drawn) return;
    alerts.drawn = signature;
    if (!due.length) {
      alerts.folded = false;
      box.hidden = true;
      box.replaceChildren();
      return;
    }
    const heading = due.length === 1 ? 'Erinnerung fällig' : `${due.length} Erinnerungen fällig`;
    box.classList.toggle('folded', alerts.folded);
    if (alerts.folded) {
      box.replaceChildren(el('button', { type: 'button', class: 'reminder-alert-pill', onclick: () => fold(false) }, heading));
      box.hidden = false;
      return;
    }
    box.replaceChildren(
      el('div', { class: 'reminder-alert-card' },
        el('div', { class: 'reminder-alert-head' },
          el('div', null,
            el('div', { class: 'eyebrow' }, 'ERINNERUNG'),
            el('h2', { id: 'reminder-alert-heading' }, heading)),
          el('button', { type: 'button', class: 'subtle reminder-alert-fold', onclick: () => fold(true) }, 'Später')),
        el('ul', { class: 'reminder-alert-list' }, ...due.map((r) => entry(r, now))),
        alerts.soundBlocked
          ? el('p', { class: 'reminder-alert-hint' }, 'Der Browser hat den Ton blockiert. Einmal auf die Seite tippen, dann klingen Erinnerungen.')
          : null,
        permission === 'default'
          ? el('button', { type: 'button', class: 'subtle reminder-alert-allow', onclick: allowNotifications },
            'Systembenachrichtigungen erlauben')
          : null));
    box.hidden = false;
  }

  function fold(folded) {
    alerts.folded = folded;
    alerts.drawn = '';
    update();
  }

  // Marks the overdue entries of the reminder list, also after the list was drawn anew.
  function markList(now) {
    const list = document.getElementById('reminder-list');
    if (!list) return;
    const byId = new Map(alerts.reminders.map((r) => [str(r.id), r]));
    for (const li of list.querySelectorAll('li[data-id]')) {
      const r = byId.get(li.dataset.id);
      const t = r ? dueTime(r) : null;
      const overdue = Boolean(r && !r.done && t !== null && t <= now);
      li.classList.toggle('overdue', overdue);
      const mark = li.querySelector('.overdue-tag');
      if (overdue && !mark) {
        const meta = li.querySelector('.meta') || li;
        meta.prepend(el('span', { class: 'tag overdue-tag', dataset: { tone: 'high' } }, 'ÜBERFÄLLIG'));
      } else if (!overdue && mark) {
        mark.remove();
      }
    }
  }

  function update() {
    if (!core()) return;
    const now = Date.now();
    const due = dueReminders(now);
    drawAlert(due, now);
    markList(now);
    const fresh = due.filter((r) => !alerts.announced.has(keyOf(r)));
    if (fresh.length) {
      for (const r of fresh) alerts.announced.add(keyOf(r));
      if (alerts.folded) fold(false);
      announce(fresh, now);
    }
  }

  document.addEventListener('orvane:state', (ev) => {
    const state = ev.detail || {};
    alerts.reminders = Array.isArray(state.reminders) ? state.reminders : [];
    const v = (state.system && state.system.voice) || {};
    alerts.speechReady = v.ttsReady === true;
    update();
  });

  function start() {
    setInterval(update, CHECK_MS);
    // Sound may be played from the first touch on: the hint goes away. Listened for once the
    // click has reached its target, so that redrawing the alert never swallows a button's click.
    const touched = () => {
      if (!alerts.soundBlocked) return;
      alerts.soundBlocked = false;
      alerts.drawn = '';
      players();
      update();
    };
    document.addEventListener('click', touched);
    document.addEventListener('keydown', touched);
    const list = document.getElementById('reminder-list');
    if (list) new MutationObserver(() => markList(Date.now())).observe(list, { childList: true });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
