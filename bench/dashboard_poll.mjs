// What one dashboard poll of GET /api/state costs with the household fixture: bytes on the wire
// and time per request, for an unchanged and a changed state, as a plain client (no validator,
// no compression), with gzip, and as the dashboard polls now (If-None-Match and gzip).
// Usage: node bench/dashboard_poll.mjs <server binary> [polls per case, default 40]
// The server listens on a free loopback port; every loop is bounded by the poll count.
import http from 'node:http';
import path from 'node:path';

import { startServer } from '../tests/browser/harness.mjs';
import { householdState } from '../tests/browser/household.mjs';

const binary = path.resolve(process.argv[2] || 'build/veloran');
const polls = Math.max(1, Number(process.argv[3]) || 40);

// One GET over a kept-alive connection: status, wire bytes of the body, time to the last byte.
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function get(url, headers) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = http.get(url, { agent, headers }, (res) => {
      let bytes = 0;
      res.on('data', (chunk) => { bytes += chunk.length; });
      res.on('end', () => resolve({
        status: res.statusCode, bytes, etag: res.headers.etag || '',
        ms: Number(process.hrtime.bigint() - started) / 1e6,
      }));
    });
    req.on('error', reject);
  });
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await startServer(binary, { initialState: householdState(), env: { HOME_AUTOMATION_INTERVAL: '0' } });
try {
  const url = `${server.url}/api/state`;
  let serial = 0;
  const change = () => server.api('POST', '/api/groceries', { id: 'grocery_bench', name: `Bench ${serial++}` });
  const cases = [
    ['unchanged, plain', false, {}],
    ['unchanged, gzip', false, { 'Accept-Encoding': 'gzip' }],
    ['unchanged, If-None-Match + gzip (dashboard)', false, { 'Accept-Encoding': 'gzip' }, true],
    ['changed, plain', true, {}],
    ['changed, gzip', true, { 'Accept-Encoding': 'gzip' }],
    ['changed, If-None-Match + gzip (dashboard)', true, { 'Accept-Encoding': 'gzip' }, true],
  ];
  console.log(`GET /api/state, household fixture, ${polls} polls per case`);
  console.log('case'.padEnd(46), 'status', 'bytes/poll'.padStart(11), 'median ms'.padStart(10), 'MB/hour at 9 s'.padStart(15));
  for (const [name, changing, headers, conditional] of cases) {
    let etag = '';
    await get(url, headers); // warm the cache for this representation
    if (conditional) etag = (await get(url, headers)).etag;
    const times = [];
    let bytes = 0;
    let status = 0;
    for (let i = 0; i < polls; i++) {
      if (changing) await change();
      const r = await get(url, conditional && etag ? { ...headers, 'If-None-Match': etag } : headers);
      if (conditional && r.etag) etag = r.etag;
      times.push(r.ms);
      bytes += r.bytes;
      status = r.status;
    }
    const perPoll = bytes / polls;
    console.log(name.padEnd(46), String(status).padStart(6), String(Math.round(perPoll)).padStart(11),
      median(times).toFixed(2).padStart(10), (perPoll * 400 / 1e6).toFixed(1).padStart(15));
  }
} finally {
  agent.destroy();
  await server.stop();
  server.cleanup();
}
