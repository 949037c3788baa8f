// Changes the user makes in the lists: ticks (the row stays in place for a while, with undo),
// deletes (undoable for a few seconds), and kanban moves (drag and drop, or the column choice,
// which a keyboard commits once, on Enter or on leaving it; Escape cancels). Grocery ticks go
// through the offline queue while the server is out of reach.
import { COLUMNS, COLUMN_NAMES, TEXT, UNDO_MS, client, errorText, h, loadState, lower, notify, request, str } from '/core.js';
import { freeze } from '/lists.js';
import { hasQueuedChanges, queueGroceryChange, replayQueue } from '/offline.js';
import {
  SECTION_OF_ROUTE, cardColumn, pendingKey, preservingFocus, render, renderKanban, renderSection, sortedGroceries,
  sortedReminders, sortedTasks,
} from '/panels.js';

const ORDER_OF_LIST = { tasks: sortedTasks, groceries: sortedGroceries, reminders: sortedReminders };
const TICK_WORDS = {
  tasks: ['Aufgabe', 'erledigt', 'wieder offen'],
  groceries: ['Artikel', 'gekauft', 'wieder offen'],
  reminders: ['Erinnerung', 'erledigt', 'wieder offen'],
};
const nameOf = (record) => str(record.title || record.name);

// Ticks or unticks one record: the whole stored record goes back with the changed flag. The
// list keeps its order (the row stays where it was, crossed out) and a notice offers undo.
export async function saveToggle(route, record, change, listName, { undo = true } = {}) {
  if (listName) {
    client.kept[listName]?.add(str(record.id));
    if (ORDER_OF_LIST[listName]) freeze(listName, ORDER_OF_LIST[listName]().map((r) => str(r.id)));
  }
  const before = Object.fromEntries(Object.keys(change).map((k) => [k, record[k]]));
  const offerUndo = () => {
    if (!undo || !TICK_WORDS[listName]) return;
    const [noun, on, off] = TICK_WORDS[listName];
    const ticked = Object.values(change)[0] === true || Object.values(change)[0] === 'done';
    notify(`${noun} „${nameOf(record)}“ ${ticked ? on : off}`, 'undo', {
      ms: UNDO_MS,
      action: { label: 'RÜCKGÄNGIG', run: () => saveToggle(route, { ...record, ...change }, before, listName, { undo: false }) },
    });
  };
  if (route === '/api/groceries' && (client.offline || hasQueuedChanges())) {
    queueGrocery(record, change);
    offerUndo();
    return;
  }
  try {
    await request(route, { method: 'POST', json: { ...record, ...change } });
    offerUndo();
    await loadState();
  } catch (err) {
    if (err && err.offline && route === '/api/groceries') {
      queueGrocery(record, change);
      offerUndo();
      return;
    }
    notify(errorText(err), 'error');
    // The row is drawn again from the stored record: its box shows what is stored.
    for (const row of document.querySelectorAll(`[data-id="${CSS.escape(str(record.id))}"]`)) delete row.orvaneSig;
    render({ force: true });
  }
}

function queueGrocery(record, change) {
  queueGroceryChange({ kind: 'tick', id: str(record.id), checked: Boolean(change.checked), name: nameOf(record) });
  renderSection('groceries');
  if (!client.offline) replayQueue();
}

// A delete leaves the list at once and is sent after the undo time; leaving the page sends the
// deletes still waiting, so that a reload inside the undo time loses none of them.
const waitingDeletes = new Map(); // key -> { route, id, send }

export function removeEntity(route, id, notice, label, title) {
  const key = pendingKey(route, id);
  if (client.pendingDeletes.has(key)) return;
  const section = SECTION_OF_ROUTE[route];
  const path = `${route}/${encodeURIComponent(str(id))}`;
  const send = async () => {
    waitingDeletes.delete(key);
    toast.remove();
    try {
      await request(path, { method: 'DELETE' });
      notify(notice);
      await loadState();
    } catch (err) {
      notify(errorText(err), 'error');
    } finally {
      client.pendingDeletes.delete(key);
      renderSection(section);
    }
  };
  const timer = setTimeout(send, UNDO_MS);
  client.pendingDeletes.set(key, timer);
  waitingDeletes.set(key, path);
  renderSection(section);
  const toast = notify(`${label} „${title}“ wird entfernt`, 'undo', {
    ms: UNDO_MS,
    action: {
      label: 'RÜCKGÄNGIG',
      run: () => {
        clearTimeout(timer);
        waitingDeletes.delete(key);
        client.pendingDeletes.delete(key);
        renderSection(section);
      },
    },
  });
}

function sendWaitingDeletes() {
  for (const path of waitingDeletes.values()) {
    fetch(path, { method: 'DELETE', keepalive: true }).catch(() => { /* the page is going away */ });
  }
  waitingDeletes.clear();
}
window.addEventListener('beforeunload', sendWaitingDeletes);
window.addEventListener('pagehide', sendWaitingDeletes);

export function dropCard(id, column) {
  client.dragging = false;
  return moveCard(id, column);
}

// A card moved by the user (drag and drop or its column choice) becomes manual.
export async function moveCard(id, column) {
  const card = client.state.kanban.find((c) => str(c.id) === id);
  if (!card || lower(card.column) === column) return false;
  try {
    await request('/api/kanban', {
      method: 'POST',
      json: { ...card, column, aiManaged: false, source: 'manual-override' },
    });
    notify(TEXT.cardPinned);
    await loadState();
    return true;
  } catch (err) {
    notify(errorText(err), 'error');
    preservingFocus(renderKanban);
    return false;
  }
}

// Puts the column select in place of its button and focuses it. The arrow keys only choose; the
// move is made once, on Enter or when the select loses focus; Escape puts the button back with
// nothing sent. A pointer tap opens the list at once, and picking from it moves the card.
export function openColumnChoice(button, c, byPointer) {
  let settled = false;
  const restore = () => {
    if (select.isConnected) {
      select.replaceWith(button);
      button.focus({ preventScroll: true });
    }
  };
  const commit = () => {
    if (settled) return;
    settled = true;
    const column = select.value;
    if (column === cardColumn(c)) restore();
    else moveCard(str(c.id), column).then((moved) => { if (!moved) restore(); });
  };
  const select = h('select', {
    class: 'card-move-select', 'aria-label': `Spalte für „${str(c.title)}“, Enter verschiebt, Escape bricht ab`,
    dataset: { focusKey: 'move' },
    onkeydown: (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        commit();
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        settled = true;
        restore();
      }
    },
    onchange: () => { if (byPointer) commit(); },
    onblur: () => commit(),
  }, ...COLUMNS.map((col) => h('option', { value: col, selected: col === cardColumn(c) }, COLUMN_NAMES[col])));
  button.replaceWith(select);
  select.focus();
  if (byPointer && typeof select.showPicker === 'function') {
    try { select.showPicker(); } catch { /* not allowed here: the select stays focused */ }
  }
}
