// Main-thread time the dashboard spends per state reload with the household fixture, on a phone
// profile (390×844, touch) with the CPU throttled 4× through the DevTools protocol, in the HUD
// theme and the clean theme's food view: the first load, an unchanged poll and a poll after one
// record changed (a grocery ticked through the API). Per poll: the page's script, style and
// layout time (Performance.getMetrics), all main-thread task time (TaskDuration, which in
// headless software rendering is mostly painting), each less the same span of an idle page
// (clock ticks), and the longest task (PerformanceObserver "longtask", over 50 ms only; "-"
// when there was none). Also the bytes the page received per poll.
// Goal: a changed poll at most 100 ms of script+style+layout and no task over 50 ms.
// Usage: node bench/dashboard_page.mjs <server binary> [polls per case, default 3]
// One server on a free loopback port and one headless Chromium per theme; bounded by the poll
// count.
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { openDashboard, startServer } from '../tests/browser/harness.mjs';
import { householdState } from '../tests/browser/household.mjs';

const binary = path.resolve(process.argv[2] || 'build/veloran');
const polls = Math.max(1, Number(process.argv[3]) || 3);
const SETTLE_MS = 2500; // after the answer: long enough for the redraw at 4× throttling

async function measure(theme, view) {
  const server = await startServer(binary, { initialState: householdState(), env: { HOME_AUTOMATION_INTERVAL: '0' } });
  const started = Date.now();
  const dash = await openDashboard(server, {
    viewport: { width: 390, height: 844 }, mobile: true,
    initScript: ([t, v]) => {
      localStorage.setItem('orvane-ui-theme', t);
      localStorage.setItem('orvane-clean-view', v);
      window.__longTasks = [];
      new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__longTasks.push(e.duration); })
        .observe({ type: 'longtask', buffered: true });
    },
    initScriptArg: [theme, view],
    beforeGoto: async (page) => {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Performance.enable');
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
      page.cdp = cdp;
    },
  });
  try {
    const { page } = dash;
    // [script + style + layout, all tasks] in seconds since the page started.
    const taskSeconds = async () => {
      const { metrics } = await page.cdp.send('Performance.getMetrics');
      const v = (name) => metrics.find((m) => m.name === name).value;
      return [v('ScriptDuration') + v('RecalcStyleDuration') + v('LayoutDuration'), v('TaskDuration')];
    };
    const takeLongest = () => page.evaluate(() => {
      const longest = Math.max(0, ...window.__longTasks);
      window.__longTasks = [];
      return longest;
    });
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
    const firstLongest = await takeLongest();
    const label = `${theme === 'orvane' ? 'HUD' : `clean ${view}`}`;
    const ms = (v) => (v > 0 ? v.toFixed(0) : '-');
    console.log(`${label}, first load (navigation to drawn state + ${SETTLE_MS} ms): script+style+layout ${(firstLoad[0] * 1000).toFixed(0)} ms, ` +
      `all tasks ${(firstLoad[1] * 1000).toFixed(0)} ms, longest task ${ms(firstLongest)} ms, ${((Date.now() - started) / 1000).toFixed(1)} s wall`);

    const nextPoll = () => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state', { timeout: 20000 });
    // Idle: the same span with no poll in it (right after one).
    await nextPoll();
    await sleep(SETTLE_MS);
    const idle0 = await taskSeconds();
    await sleep(SETTLE_MS);
    const idle = minus(await taskSeconds(), idle0);
    await takeLongest();

    const grocery = (await server.api('GET', '/api/state')).json.groceries.find((g) => !g.checked);
    for (const changing of [false, true]) {
      const spent = [];
      const bytes = [];
      const longest = [];
      for (let i = 0; i < polls; i++) {
        if (changing) await server.api('POST', '/api/groceries', { ...grocery, checked: i % 2 === 0 });
        const before = await taskSeconds();
        const receivedBefore = received;
        await nextPoll();
        await sleep(SETTLE_MS);
        spent.push(minus(minus(await taskSeconds(), before), idle).map((v) => v * 1000));
        bytes.push(received - receivedBefore);
        longest.push(await takeLongest());
      }
      const avg = (values) => values.reduce((a, b) => a + b, 0) / values.length;
      console.log(`${label}, ${changing ? 'changed (one record)' : 'unchanged'} poll: script+style+layout ${avg(spent.map((v) => v[0])).toFixed(0)} ms ` +
        `(${spent.map((v) => v[0].toFixed(0)).join(', ')}), all tasks ${avg(spent.map((v) => v[1])).toFixed(0)} ms, ` +
        `longest task ${longest.map(ms).join(', ')} ms, ${Math.round(avg(bytes))} bytes received`);
    }
  } finally {
    await dash.close();
    await server.stop();
    server.cleanup();
  }
}

await measure('orvane', 'home');
await measure('apple', 'food');
