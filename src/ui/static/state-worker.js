// Polls GET /api/state off the page's main thread: it sends the validator of the state the page
// has, parses a changed answer, leaves out the document texts the page never shows, and hands
// the page only the lists whose JSON differs from what it handed before (with all of them on
// the first answer or when asked for everything). Polls run one after another, each answered
// by exactly one message, in order:
//   { unchanged: true } | { changed: {key: value}, storedAt } | { error } | { network: true }
// storedAt is set when the service worker answered from its copy (the server out of reach);
// such an answer does not become the state the next poll is checked against.
const KEYS = ['tasks', 'events', 'reminders', 'groceries', 'recipes', 'mealPlans', 'kanban', 'documents', 'chat', 'activity', 'system'];
let etag = '';
let texts = {};
let chain = Promise.resolve();

async function poll(full) {
  const headers = {};
  if (etag && !full) headers['If-None-Match'] = etag;
  let response;
  try {
    response = await fetch('/api/state', { headers, cache: 'no-store' });
  } catch {
    return { network: true };
  }
  if (response.status === 304) return { unchanged: true };
  if (!response.ok) return { error: `HTTP ${response.status}` };
  const storedAt = response.headers.get('X-Orvane-Offline');
  let body;
  try {
    body = await response.json();
  } catch {
    return { error: 'Ungültige Antwort des Servers' };
  }
  if (!body || typeof body !== 'object') return { error: 'Ungültige Antwort des Servers' };
  if (Array.isArray(body.documents)) body.documents = body.documents.map(({ text, ...rest }) => rest);
  const changed = {};
  const next = {};
  for (const key of KEYS) {
    const value = body[key] === undefined || body[key] === null ? (key === 'system' ? {} : []) : body[key];
    next[key] = JSON.stringify(value);
    if (full || storedAt !== null || next[key] !== texts[key]) changed[key] = value;
  }
  if (storedAt === null) {
    etag = response.headers.get('ETag') || '';
    texts = next;
  }
  return { changed, storedAt };
}

self.onmessage = (ev) => {
  const full = Boolean(ev.data && ev.data.full);
  chain = chain.then(() => poll(full)).then((answer) => self.postMessage(answer), (err) => self.postMessage({ error: String(err) }));
};
