'use strict';

// Calendar interop in the calendar panel: the link to subscribe to the household calendar from
// a phone, the .ics import and the list of subscribed calendars. Talks to the core client only
// through window.orvane and the 'orvane:state' event.
(() => {
  const SUBSCRIPTIONS_EVERY_MS = 60000;
  const fmtWhen = new Intl.DateTimeFormat('de-DE', { dateStyle: 'short', timeStyle: 'short' });

  const feedPath = '/calendar.ics';
  const webcalURL = () => `webcal://${location.host}${feedPath}`;
  const pageURL = () => `${location.protocol}//${location.host}${feedPath}`;

  let lastSubscriptions = 0;

  async function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return;
    }
    // Plain http on the home network is no secure context: copy through a selected field.
    const field = window.orvane.h('textarea', { class: 'copy-buffer', readonly: true }, text);
    document.body.append(field);
    field.select();
    const copied = document.execCommand('copy');
    field.remove();
    if (!copied) throw new Error('Kopieren nicht möglich');
  }

  function subscribeBlock() {
    const { h, toast } = window.orvane;
    const copy = h('button', {
      type: 'button',
      class: 'subtle',
      id: 'calendar-copy',
      onclick: async () => {
        try {
          await copyText(pageURL());
          toast('Kalender-Link kopiert');
        } catch (err) {
          toast(err.message || 'Kopieren nicht möglich', { kind: 'error' });
        }
      },
    }, 'LINK KOPIEREN');
    return h('div', { class: 'calendar-subscribe', id: 'calendar-subscribe' },
      h('div', { class: 'eyebrow' }, 'Kalender abonnieren'),
      h('p', { class: 'calendar-hint' },
        'Abonnieren Sie diesen Link im Kalender Ihres Telefons, dann erscheinen dort alle Termine und Erinnerungen des Haushalts und bleiben aktuell.'),
      h('div', { class: 'calendar-links' },
        h('a', { href: webcalURL(), id: 'calendar-webcal' }, webcalURL()),
        h('a', { href: pageURL(), id: 'calendar-https', target: '_blank', rel: 'noopener' }, pageURL()),
        copy));
  }

  function renderSubscriptions(list) {
    const { h } = window.orvane;
    const box = document.getElementById('calendar-subscriptions');
    if (!box) return;
    if (!list.length) {
      box.replaceChildren();
      box.hidden = true;
      return;
    }
    box.hidden = false;
    const failing = list.filter((s) => !s.ok && s.lastRefresh).length;
    const summary = document.getElementById('calendar-sync-summary');
    summary.textContent = `Kalender abonnieren · ${list.length} ${list.length === 1 ? 'Abo' : 'Abos'}${failing ? ` · ${failing} gestört` : ''}`;
    summary.classList.toggle('bad', failing > 0);
    box.replaceChildren(
      h('div', { class: 'eyebrow' }, 'Abonnierte Kalender'),
      h('ul', { class: 'list' }, list.map((s) => {
        const when = s.lastRefresh ? fmtWhen.format(new Date(s.lastRefresh)) : 'noch nie';
        return h('li', { class: `calendar-subscription ${s.ok ? 'ok' : 'bad'}`, dataset: { key: s.key } },
          h('strong', null, s.name),
          h('span', { class: 'meta' }, ` · zuletzt ${when} · `),
          h('span', { class: 'result' }, s.result));
      })));
  }

  async function loadSubscriptions(force = false) {
    const now = Date.now();
    if (!force && now - lastSubscriptions < SUBSCRIPTIONS_EVERY_MS) return;
    lastSubscriptions = now;
    try {
      const answer = await window.orvane.request('GET', '/api/calendar/subscriptions');
      renderSubscriptions(Array.isArray(answer.subscriptions) ? answer.subscriptions : []);
    } catch {
      // The state poll reports an unreachable server; the list stays as drawn.
    }
  }

  async function importFile(file) {
    const { request, toast, refresh } = window.orvane;
    const button = document.getElementById('calendar-import');
    const form = new FormData();
    form.append('file', file, file.name);
    button.disabled = true;
    try {
      const summary = await request('POST', '/api/calendar/import', form);
      toast(`Kalenderimport: ${summary.message}`);
      await refresh();
    } catch (err) {
      toast(err.message || 'Kalenderimport fehlgeschlagen', { kind: 'error' });
    } finally {
      button.disabled = false;
    }
  }

  function start() {
    if (!window.orvane) return;
    const root = document.getElementById('calendar-sync');
    if (!root) return;
    const { h } = window.orvane;
    // Folded by default: the agenda keeps the panel's room.
    root.replaceChildren(h('details', { class: 'calendar-sync-details' },
      h('summary', { id: 'calendar-sync-summary' }, 'Kalender abonnieren · Abos'),
      subscribeBlock(),
      h('div', { class: 'calendar-subscriptions', id: 'calendar-subscriptions', hidden: true })));

    const input = document.getElementById('calendar-import-file');
    document.getElementById('calendar-import').addEventListener('click', () => input.click());
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      input.value = '';
      if (file) importFile(file);
    });
    document.addEventListener('orvane:state', () => loadSubscriptions());
    loadSubscriptions(true);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
