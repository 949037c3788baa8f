// Main-thread time the dashboard spends per state reload with the household fixture, on a phone
// profile (390×844, touch) with the CPU throttled 4× through the DevTools protocol: the first
// load, an unchanged poll and a poll after a change (one grocery added). Per poll: the page's
// script, style and layout time (Performance.getMetrics) and all main-thread task time
// (TaskDuration, which in headless software rendering is mostly painting), each less the same
// span of an idle page (clock ticks). Also the bytes the page received per poll.
// Usage: node bench/dashboard_page.mjs <server binary> [polls per case, default 3]
// One server on a free loopback port and one headless Chromium; bounded by the poll count.
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { openDashboard, startServer } from '../tests/browser/harness.mjs';
import { householdState } from '../tests/browser/household.mjs';

const binary = path.resolve(process.argv[2] || 'build/veloran');
const polls = Math.max(1, Number(process.argv[3]) || 3);
const SETTLE_MS = 2500; // after the answer: long enough for the redraw at 4× throttling

const server = await startServer(binary, { initialState: householdState(), env: { HOME_AUTOMATION_INTERVAL: '0' } });
const started = Date.now();
const dash = await openDashboard(server, { viewport: { width: 390, height: 844 }, mobile: true, beforeGoto: async (page) => {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  page.cdp = cdp;
} });
try {
  const { page } = dash;
  // [script + style + layout, all tasks] in seconds since the page started.
  const taskSeconds = async () => {
    const { metrics } = await page.cdp.send('Performance.getMetrics');
    const v = (name) => metrics.find((m) => m.name === name).value;
    return [v('ScriptDuration') + v('RecalcStyleDuration') + v('LayoutDuration'), v('TaskDuration')];
  };
  const minus = (a, b) => [a[0] - b[0], a[1] - b[1]];
  let received = 0;
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname !== '/api/state') return;
    const size = await r.request().sizes().catch(() => null);
    if (size) received += size.responseBodySize + size.responseHeadersSize;
  });
  await page.waitForFunction(() => {
    const v = document.querySelector('#chip-core [data-value]');
    return v && v.textContent !== '…';
  }, null, { timeout: 60000 });
  await sleep(SETTLE_MS);
  const firstLoad = await taskSeconds();
  console.log(`first load (navigation to drawn state + ${SETTLE_MS} ms): script+style+layout ${(firstLoad[0] * 1000).toFixed(0)} ms, ` +
    `all tasks ${(firstLoad[1] * 1000).toFixed(0)} ms, ${((Date.now() - started) / 1000).toFixed(1)} s wall`);

  const nextPoll = () => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state', { timeout: 20000 });
  // Idle: the same span with no poll in it (right after one).
  await nextPoll();
  await sleep(SETTLE_MS);
  const idle0 = await taskSeconds();
  await sleep(SETTLE_MS);
  const idle = minus(await taskSeconds(), idle0);

  let serial = 0;
  for (const changing of [false, true]) {
    const spent = [];
    const bytes = [];
    for (let i = 0; i < polls; i++) {
      if (changing) await server.api('POST', '/api/groceries', { id: 'grocery_bench', name: `Bench ${serial++}` });
      const before = await taskSeconds();
      const receivedBefore = received;
      await nextPoll();
      await sleep(SETTLE_MS);
      spent.push(minus(minus(await taskSeconds(), before), idle).map((v) => v * 1000));
      bytes.push(received - receivedBefore);
    }
    const avg = (values) => values.reduce((a, b) => a + b, 0) / values.length;
    console.log(`${changing ? 'changed' : 'unchanged'} poll: script+style+layout ${avg(spent.map((v) => v[0])).toFixed(0)} ms ` +
      `(${spent.map((v) => v[0].toFixed(0)).join(', ')}), all tasks ${avg(spent.map((v) => v[1])).toFixed(0)} ms, ` +
      `${Math.round(avg(bytes))} bytes received`);
  }
} finally {
  await dash.close();
  await server.stop();
  server.cleanup();
}
