// Hostile pages in a real browser: a page from another loopback origin (served by a small
// server of this test as http://localhost:<port>, while the household server is
// http://127.0.0.1:<port>) tries the writes any web page can make without a preflight, and a
// name rebound to the server's address tries to read it. Nothing may be stored or read; the
// dashboard's own requests keep working.
// Usage: node cross_origin.test.mjs <server binary>. Exits 77 (skip) without Chromium.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { after, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

import { findChromium, freePort, scenarioBinary, startServer, tempDir, waitForState } from './harness.mjs';

const BINARY = scenarioBinary();

const REFUSED = 'Schreibzugriff von einer fremden Webseite abgelehnt';

// The attacker's page: a form that posts a JSON-looking text/plain body, and nothing else.
function attackerPage(target) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Gewinnspiel</title></head><body>
<form id="form" method="POST" action="${target}/api/tasks" enctype="text/plain">
<input type="hidden" name='{"title":"Formular","x":"' value='"}'>
</form></body></html>`;
}

// Serves the attacker's page on 127.0.0.1:<port>; the browser reaches it as localhost.
async function startAttacker(target) {
  const port = await freePort();
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackerPage(target));
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { url: `http://localhost:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

async function launch(extraArgs = []) {
  const profile = tempDir('orvane-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs],
    locale: 'de-DE',
  });
  return {
    context,
    page: context.pages()[0] ?? await context.newPage(),
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

const titles = (state) => (state.tasks || []).map((t) => t.title);

describe('pages of other origins', () => {
  const cleanups = [];
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });

  test('cannot write by fetch or form, while the dashboard can', { timeout: 90000 }, async () => {
    const server = await startServer(BINARY, { env: { HOME_AUTOMATION_INTERVAL: '0' } });
    cleanups.push(async () => { await server.stop(); server.cleanup(); });
    const attacker = await startAttacker(server.url);
    cleanups.push(attacker.close);
    const browser = await launch();
    cleanups.push(() => browser.close());
    const { page } = browser;

    await page.goto(attacker.url);
    const outcomes = await page.evaluate(async (target) => {
      const attempt = async (route, init) => {
        try {
          const r = await fetch(target + route, { method: 'POST', ...init });
          return `answered ${r.type} ${r.status}`;
        } catch (err) {
          return `failed: ${err.message}`;
        }
      };
      const upload = new FormData();
      upload.append('file', new Blob(['Überweisung an Fremde'], { type: 'text/plain' }), 'fremd.txt');
      return {
        noCors: await attempt('/api/tasks', { mode: 'no-cors', body: '{"title":"Fetch no-cors"}',
          headers: { 'Content-Type': 'text/plain' } }),
        cors: await attempt('/api/tasks', { body: '{"title":"Fetch cors"}',
          headers: { 'Content-Type': 'text/plain' } }),
        upload: await attempt('/api/documents', { mode: 'no-cors', body: upload }),
      };
    }, server.url);
    // An opaque answer for no-cors, a network error for cors (no CORS headers): the page learns
    // nothing either way. What matters is what the server did.
    assert.equal(outcomes.noCors, 'answered opaque 0');
    assert.match(outcomes.cors, /^failed: /);

    // The form post navigates to the server's answer, which is the refusal.
    await Promise.all([page.waitForURL(`${server.url}/api/tasks`), page.locator('#form').evaluate((f) => f.submit())]);
    assert.match(await page.locator('body').innerText(), new RegExp(REFUSED));

    await sleep(200);
    const state = server.readState();
    assert.deepEqual(titles(state), []);
    assert.deepEqual(state.documents || [], []);

    // The dashboard in the same browser still writes through its own origin.
    await page.goto(server.url);
    await waitForState(page);
    const own = await page.evaluate(async () => {
      const r = await fetch('/api/tasks', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ title: 'Vom Dashboard' }) });
      return r.status;
    });
    assert.equal(own, 200);
    assert.deepEqual(titles(server.readState()), ['Vom Dashboard']);
  });

  test('a rebound name cannot read the state', { timeout: 60000 }, async () => {
    const server = await startServer(BINARY, { env: { HOME_AUTOMATION_INTERVAL: '0' } });
    cleanups.push(async () => { await server.stop(); server.cleanup(); });
    await server.api('POST', '/api/tasks', { title: 'Privat' });
    // The resolver rule stands in for a DNS answer that an attacker switched to this address.
    const browser = await launch(['--host-resolver-rules=MAP evil.example 127.0.0.1']);
    cleanups.push(() => browser.close());
    const port = new URL(server.url).port;
    const response = await browser.page.goto(`http://evil.example:${port}/api/state`);
    assert.equal(response.status(), 421);
    const body = await browser.page.locator('body').innerText();
    assert.match(body, /^Unbekannter Hostname "evil\.example:\d+"/);
    assert.ok(!body.includes('Privat'));
  });
});
