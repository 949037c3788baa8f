// Service worker of the dashboard: keeps the page's files and the last answer of GET /api/state
// so that the page opens and shows the last state while the server is out of reach. Files and
// state are always asked for on the network first; the kept copy stands in only when the
// network fails or takes longer than NETWORK_WAIT_MS. A kept state is marked with the header
// "X-Orvane-Offline" (the time it was kept), so that the page shows it as offline data.
const CACHE = 'orvane-shell-v2';
const FILES = ['/', '/styles.css', '/app.js', '/core.js', '/status.js', '/lists.js', '/panels.js', '/edits.js', '/dialogs.js', '/chat.js',
  '/voice.js', '/offline.js', '/state-worker.js', '/manifest.webmanifest', '/icon-192.png', '/icon-512.png',
  '/backup.js', '/calendar_sync.js', '/reminder_alerts.js', '/reminder_alerts.css'];
const STATE = '/api/state';
const NETWORK_WAIT_MS = 4000;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

// The network's answer, or a rejection after NETWORK_WAIT_MS.
function fromNetwork(request) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timeout')), NETWORK_WAIT_MS);
    fetch(request).then((r) => { clearTimeout(timer); resolve(r); }, (e) => { clearTimeout(timer); reject(e); });
  });
}

async function file(request, path) {
  const cache = await caches.open(CACHE);
  try {
    const response = await fromNetwork(request);
    if (response.ok) await cache.put(path, response.clone());
    return response;
  } catch (err) {
    const kept = await cache.match(path);
    if (kept) return kept;
    throw err;
  }
}

async function keep(cache, response) {
  const headers = new Headers(response.headers);
  headers.set('X-Orvane-Kept-At', new Date().toISOString());
  const body = await response.clone().arrayBuffer();
  await cache.put(STATE, new Response(body, { status: 200, headers }));
}

// The page's answer comes from the network as asked (a 304 stays a 304); when that 304 names a
// state the worker has no copy of, the worker fetches the state once more for itself.
async function state(event) {
  const request = event.request;
  const cache = await caches.open(CACHE);
  try {
    const response = await fromNetwork(request);
    if (response.status === 200) {
      await keep(cache, response);
    } else if (response.status === 304) {
      const current = await cache.match(STATE);
      if (!current || current.headers.get('ETag') !== request.headers.get('If-None-Match')) {
        event.waitUntil(fetch(STATE, { cache: 'no-store' }).then((r) => (r.status === 200 ? keep(cache, r) : null)).catch(() => null));
      }
    }
    return response;
  } catch (err) {
    const kept = await cache.match(STATE);
    if (!kept) throw err;
    const headers = new Headers(kept.headers);
    headers.set('X-Orvane-Offline', kept.headers.get('X-Orvane-Kept-At') || '');
    return new Response(await kept.arrayBuffer(), { status: 200, headers });
  }
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (url.pathname === STATE && !url.search) event.respondWith(state(event));
  else if (FILES.includes(url.pathname)) event.respondWith(file(request, url.pathname));
});
