// The shopping list without a connection. Grocery ticks and adds made while the server is out
// of reach wait in a queue in local storage (it survives a closed tab) and are shown at once
// over the last state. When the server answers again the queue is sent in order, each entry
// removed only after its answer: an add carries the id the client made, a tick the flag it
// sets, so sending an entry again after a lost answer changes nothing twice. A tick of an item
// that was deleted meanwhile is not sent (it would bring the item back) but reported.
// Also registers the service worker (sw.js) that keeps the page and the last state.
import { client, errorText, loadState, notify, reapplyQueue, request, str, storage } from '/core.js';

const QUEUE_KEY = 'orvane-offline-queue';
const CONFLICT_MS = 9000;
let replaying = false;

export function queuedChanges() {
  try {
    const parsed = JSON.parse(storage.get(QUEUE_KEY) || '[]');
    return Array.isArray(parsed) ? parsed.filter((e) => e && typeof e === 'object' && typeof e.id === 'string') : [];
  } catch {
    return [];
  }
}

function saveQueue(queue) {
  storage.set(QUEUE_KEY, JSON.stringify(queue));
}

// A new grocery id as the server makes them: "grocery_" and the time in nanoseconds in base 36
// (the sub-millisecond digits random, so that two adds in one millisecond differ).
export function newGroceryId() {
  const nanos = BigInt(Date.now()) * 1000000n + BigInt(Math.floor(Math.random() * 1000000));
  return `grocery_${nanos.toString(36)}`;
}

// Queues one change: { kind: 'add', id, record } or { kind: 'tick', id, checked, name }.
export function queueGroceryChange(entry) {
  const queue = queuedChanges();
  queue.push(entry);
  saveQueue(queue);
  reapplyQueue();
}

// The state as the user sees it: the server's groceries with the queued changes on top.
export function applyQueued(state) {
  const queue = queuedChanges();
  if (!queue.length) return state;
  const groceries = state.groceries.slice();
  const index = new Map(groceries.map((g, i) => [str(g.id), i]));
  for (const entry of queue) {
    if (entry.kind === 'add' && !index.has(entry.id)) {
      index.set(entry.id, groceries.length);
      groceries.push({ ...entry.record, id: entry.id });
    } else if (entry.kind === 'tick' && index.has(entry.id)) {
      const i = index.get(entry.id);
      groceries[i] = { ...groceries[i], checked: Boolean(entry.checked) };
    }
  }
  return { ...state, groceries };
}

export function hasQueuedChanges() {
  return queuedChanges().length > 0;
}

// Sends the queue in order; stops at the first entry the server cannot be reached for (it stays
// first in the queue for the next try).
export async function replayQueue() {
  if (replaying || !hasQueuedChanges()) return;
  replaying = true;
  let sent = 0;
  try {
    // The server's groceries now, so that a tick of a deleted item is caught.
    const fresh = await request('/api/state');
    const stored = new Map((Array.isArray(fresh && fresh.groceries) ? fresh.groceries : []).map((g) => [str(g.id), g]));
    for (;;) {
      const queue = queuedChanges();
      if (!queue.length) break;
      const entry = queue[0];
      try {
        if (entry.kind === 'add') {
          const saved = await request('/api/groceries', { method: 'POST', json: { ...entry.record, id: entry.id } });
          stored.set(entry.id, saved && typeof saved === 'object' ? saved : { ...entry.record, id: entry.id });
        } else if (entry.kind === 'tick') {
          const record = stored.get(entry.id);
          if (!record) {
            notify(`„${str(entry.name)}“ wurde inzwischen entfernt – Abhaken nicht übertragen`, 'warn', { ms: CONFLICT_MS });
          } else {
            const saved = await request('/api/groceries', { method: 'POST', json: { ...record, checked: Boolean(entry.checked) } });
            if (saved && typeof saved === 'object') stored.set(entry.id, saved);
          }
        }
      } catch (err) {
        if (err && err.offline) return;
        // The server refused the change: say so instead of trying it for ever.
        notify(`Offline-Änderung „${str(entry.name)}“ nicht übernommen: ${errorText(err)}`, 'error', { ms: CONFLICT_MS });
      }
      saveQueue(queuedChanges().slice(1));
      sent += 1;
    }
  } catch {
    // Still unreachable: the queue waits for the next answered poll.
  } finally {
    replaying = false;
    if (sent) {
      reapplyQueue();
      loadState();
    }
  }
}

export function registerServiceWorker() {
  if (!('serviceWorker' in navigator)) return;
  navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => { /* the page works without it */ });
}
