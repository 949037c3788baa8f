// ORVANE dashboard: the data-safety block of the system panel in the knowledge view. Downloads a backup archive,
// lists the dated snapshots and restores one of them or an uploaded archive after a
// confirmation that shows what the backup holds and what it replaces. A feature file of its
// own: it reaches the dashboard only through window.orvane and the 'orvane:state' event.
'use strict';

(() => {
  const LISTS = [
    ['tasks', 'Aufgabe', 'Aufgaben'], ['events', 'Termin', 'Termine'],
    ['reminders', 'Erinnerung', 'Erinnerungen'], ['groceries', 'Einkaufsposten', 'Einkaufsposten'],
    ['recipes', 'Rezept', 'Rezepte'], ['mealPlans', 'Mahlzeit', 'Mahlzeiten'],
    ['kanban', 'Kanban-Karte', 'Kanban-Karten'], ['documents', 'Dokument', 'Dokumente'],
  ];
  const fmtWhen = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });

  let ui = null;  // window.orvane, once the dashboard has set it
  let loadedOnce = false;

  const describe = (counts) => {
    const parts = LISTS.filter(([key]) => Number(counts && counts[key]) > 0)
      .map(([key, one, many]) => `${counts[key]} ${Number(counts[key]) === 1 ? one : many}`);
    return parts.length ? parts.join(', ') : 'keine Einträge';
  };
  const when = (stamp) => {
    const d = new Date(stamp);
    return Number.isNaN(d.getTime()) ? String(stamp || '') : fmtWhen.format(d);
  };
  const size = (bytes) => {
    const n = Number(bytes) || 0;
    if (n >= 1048576) return `${(n / 1048576).toFixed(1).replace('.', ',')} MB`;
    return `${Math.max(1, Math.round(n / 1024))} KB`;
  };
  const currentCounts = () => {
    const state = ui.state() || {};
    const counts = {};
    for (const [key] of LISTS) counts[key] = Array.isArray(state[key]) ? state[key].length : 0;
    return counts;
  };

  // The manifest of an archive file, read in the browser: the first entry of the gzip tar.
  async function readManifest(file) {
    if (typeof DecompressionStream !== 'function') return null;
    const stream = file.stream().pipeThrough(new DecompressionStream('gzip'));
    const reader = stream.getReader();
    let bytes = new Uint8Array(0);
    const take = async (n) => {
      while (bytes.length < n) {
        const { done, value } = await reader.read();
        if (done) return false;
        const next = new Uint8Array(bytes.length + value.length);
        next.set(bytes);
        next.set(value, bytes.length);
        bytes = next;
      }
      return true;
    };
    try {
      // A pax archive may begin with an extended header; skip those to the first file.
      for (let offset = 0; offset < 8 * 512;) {
        if (!(await take(offset + 512))) return null;
        const header = bytes.subarray(offset, offset + 512);
        const name = new TextDecoder().decode(header.subarray(0, 100)).replace(/\0.*$/s, '');
        const length = parseInt(new TextDecoder().decode(header.subarray(124, 136)).replace(/\0.*$/s, '').trim() || '0', 8);
        const type = String.fromCharCode(header[156] || 48);
        const body = offset + 512;
        if (type === 'x' || type === 'g') {
          offset = body + Math.ceil(length / 512) * 512;
          continue;
        }
        if (name !== 'manifest.json' || length > 1048576) return null;
        if (!(await take(body + length))) return null;
        return JSON.parse(new TextDecoder().decode(bytes.subarray(body, body + length)));
      }
      return null;
    } catch {
      return null;
    } finally {
      reader.cancel().catch(() => {});
    }
  }

  // The confirmation: what the backup holds, what it replaces. Resolves true on "Wiederherstellen".
  function confirmRestore(title, manifest) {
    const { h } = ui;
    const dialog = document.getElementById('restore-dialog');
    const holds = manifest
      ? `Die Sicherung vom ${when(manifest.createdAt)} enthält: ${describe(manifest.counts)}` +
        (manifest.index ? `, ${Number(manifest.index.chunks) || 0} Indexabschnitte.` : '.')
      : 'Der Inhalt dieser Datei wird beim Hochladen geprüft.';
    document.getElementById('restore-title').textContent = title;
    document.getElementById('restore-body').replaceChildren(
      h('p', null, holds),
      h('p', null, `Ersetzt werden alle aktuellen Daten: ${describe(currentCounts())} und der Dokumentindex.`),
      h('p', { class: 'help' }, 'Vorher wird automatisch eine Sicherung der aktuellen Daten angelegt.'));
    return new Promise((resolve) => {
      const done = (answer) => {
        dialog.removeEventListener('close', onClose);
        resolve(answer);
      };
      const onClose = () => done(dialog.returnValue === 'restore');
      dialog.addEventListener('close', onClose);
      dialog.returnValue = '';
      dialog.showModal();
    });
  }

  async function restore(body, button) {
    button.disabled = true;
    try {
      const answer = await ui.request('POST', '/api/restore', body);
      ui.toast(answer && answer.message ? answer.message : 'Wiederhergestellt', { kind: 'ok', ms: 6000 });
      ui.refresh();
      loadSnapshots();
    } catch (err) {
      ui.toast(err && err.message ? err.message : String(err), { kind: 'error', ms: 8000 });
    } finally {
      button.disabled = false;
    }
  }

  async function loadSnapshots() {
    const { h } = ui;
    const listEl = document.getElementById('backup-list');
    let snapshots = [];
    try {
      const answer = await ui.request('GET', '/api/backups');
      snapshots = Array.isArray(answer && answer.snapshots) ? answer.snapshots : [];
    } catch (err) {
      listEl.replaceChildren(h('li', { class: 'empty' }, err && err.message ? err.message : 'Sicherungen nicht lesbar'));
      return;
    }
    const rows = snapshots.map((s) => {
      const button = h('button', { type: 'button', class: 'action small', dataset: { snapshot: s.name } }, 'Wiederherstellen');
      button.addEventListener('click', async () => {
        const manifest = { createdAt: s.createdAt, counts: s.counts, index: { chunks: s.chunks } };
        if (await confirmRestore('Sicherung wiederherstellen?', manifest)) {
          restore({ snapshot: s.name }, button);
        }
      });
      return h('li', { class: 'item backup', dataset: { name: s.name } },
        h('div', { class: 'body' },
          h('div', { class: 'title' }, when(s.createdAt)),
          h('div', { class: 'meta' },
            s.kind === 'before-restore' ? h('span', { class: 'tag' }, 'vor einer Wiederherstellung') : null,
            h('span', null, describe(s.counts)), h('span', null, size(s.size)))),
        button);
    });
    listEl.replaceChildren(...(rows.length ? rows : [h('li', { class: 'empty' }, 'Noch keine Sicherungen im Ordner')]));
    document.getElementById('backup-count').textContent = `(${snapshots.length})`;
  }

  function wire() {
    const fileInput = document.getElementById('restore-file');
    const fileButton = document.getElementById('btn-restore-file');
    fileButton.addEventListener('click', () => fileInput.click());
    fileInput.addEventListener('change', async () => {
      const file = fileInput.files && fileInput.files[0];
      fileInput.value = '';
      if (!file) return;
      const manifest = await readManifest(file);
      if (await confirmRestore(`„${file.name}“ wiederherstellen?`, manifest)) {
        const form = new FormData();
        form.append('file', file, file.name);
        restore(form, fileButton);
      }
    });
    document.getElementById('restore-cancel').addEventListener('click', () =>
      document.getElementById('restore-dialog').close(''));
  }

  function start() {
    if (!window.orvane || !document.getElementById('backup-block')) return;
    ui = window.orvane;
    // Open where there is room; on a phone the list unfolds in the page when tapped.
    if (window.matchMedia('(min-width: 700px)').matches) document.getElementById('backup-details').open = true;
    wire();
    document.addEventListener('orvane:state', () => {
      if (!loadedOnce) {
        loadedOnce = true;
        loadSnapshots();
      }
    });
    // The knowledge view shows the block: look at the folder again when it opens.
    document.addEventListener('click', (e) => {
      const target = e.target instanceof Element ? e.target.closest('[data-view-target="knowledge"]') : null;
      if (target) loadSnapshots();
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
