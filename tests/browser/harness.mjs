// Shared pieces of the browser scenario files (tests/browser/*.test.mjs): the real server binary
// on a free loopback port with its own data directory, and Debian's Chromium driven through
// playwright-core with a fresh profile. Each scenario file runs its tests concurrently (see
// CONCURRENCY); scripts/run-browser-tests.sh runs all scenario files.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

export const TIMEZONE = 'Europe/Berlin';

// How many tests of one scenario file run at once (each with its own server and Chromium). The
// runner splits its budget between the scenario files it starts.
export const CONCURRENCY = Math.max(1, Number(process.env.BROWSER_CONCURRENCY) || 4);

// A browser slot: at most CONCURRENCY dashboards open at once across every scenario file of a
// run. The runner gives all files one directory (BROWSER_SLOTS_DIR); a slot is a subdirectory,
// taken with mkdir (atomic) and given back with rmdir.
const slotsDir = process.env.BROWSER_SLOTS_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-slots-'));
const slotCount = Math.max(1, Number(process.env.BROWSER_SLOTS) || CONCURRENCY);

export async function acquireBrowserSlot() {
  for (;;) {
    for (let i = 0; i < slotCount; i++) {
      const slot = path.join(slotsDir, `slot-${i}`);
      try {
        fs.mkdirSync(slot);
        return () => fs.rmSync(slot, { recursive: true, force: true });
      } catch {
        // taken
      }
    }
    await sleep(100);
  }
}

// Where screenshots go (the test output directory); created on first use.
export function outputDir() {
  const dir = process.env.BROWSER_OUTPUT_DIR || path.join(os.tmpdir(), 'orvane-browser-output');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Chromium on PATH, or null.
export function findChromium() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// The server binary a scenario file drives: its first argument, else VELORAN_BIN, else
// build/veloran. Without Chromium on PATH the scenario is skipped (exit 77); a missing binary
// is a failure (exit 1).
export function scenarioBinary() {
  if (!findChromium()) {
    console.log('# SKIP: no chromium on PATH');
    process.exit(77);
  }
  const binary = path.resolve(process.argv[2] || process.env.VELORAN_BIN ||
    new URL('../../build/veloran', import.meta.url).pathname);
  if (!fs.existsSync(binary)) {
    console.error(`server binary not found: ${binary}`);
    process.exit(1);
  }
  return binary;
}

// A port that the kernel just handed out and that nobody listens on now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the server binary. env adds or overrides variables; the LLM server address points at a
// port where nothing listens, so the server runs in degraded mode. initialState, when given, is
// written as the state file before the server starts.
export async function startServer(binary, { env: extraEnv = {}, initialState } = {}) {
  const dir = tempDir('orvane-browser-');
  const port = await freePort();
  const closedPort = await freePort();
  const dataDir = path.join(dir, 'data');
  const statePath = path.join(dataDir, 'store.json');
  const logPath = path.join(dir, 'server.log');
  if (initialState) {
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(statePath, JSON.stringify(initialState, null, 2));
  }
  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    TZ: TIMEZONE,
    ORVANE_ADDR: `127.0.0.1:${port}`,
    ORVANE_DATA: statePath,
    ORVANE_RAG_DATA: path.join(dataDir, 'rag.json'),
    ORVANE_DEBUG_DIR: path.join(dataDir, 'debug'),
    OLLAMA_URL: `http://127.0.0.1:${closedPort}`,
    ...extraEnv,
  };
  let child = null;
  let exited = null;
  const spawnServer = () => {
    const log = fs.openSync(logPath, 'a');
    exited = null;
    child = spawn(binary, [], { cwd: dir, env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    child.on('exit', (code, signal) => { exited = { code, signal }; });
  };
  spawnServer();
  const url = `http://127.0.0.1:${port}`;

  const server = {
    url,
    dir,
    statePath,
    logPath,
    get running() { return exited === null; },
    log: () => fs.readFileSync(logPath, 'utf8'),
    readState: () => JSON.parse(fs.readFileSync(statePath, 'utf8')),
    async api(method, route, body) {
      const init = { method, headers: {} };
      if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      const response = await fetch(url + route, init);
      const text = await response.text();
      let json = null;
      try { json = JSON.parse(text); } catch { /* plain text */ }
      return { status: response.status, text: text.trim(), json };
    },
    async stop() {
      if (exited === null) {
        const done = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGKILL');
        await done;
      }
    },
    cleanup() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };

  const waitUntilServing = async () => {
    const deadline = Date.now() + 15000;
    for (;;) {
      if (exited !== null) {
        throw new Error(`server exited (${JSON.stringify(exited)}) before serving:\n${server.log()}`);
      }
      try {
        const response = await fetch(`${url}/`);
        await response.arrayBuffer();
        if (response.ok) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) {
        await server.stop();
        throw new Error(`server did not answer within 15 s:\n${server.log()}`);
      }
      await sleep(50);
    }
  };
  // Starts the stopped server again on the same port with the same data.
  server.restart = async () => {
    await server.stop();
    spawnServer();
    await waitUntilServing();
  };
  await waitUntilServing();
  return server;
}

const CHROMIUM_FLAGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Opens the dashboard in a fresh Chromium profile and waits until the first state arrived.
// fakeMedia gives the page a synthetic microphone that needs no permission prompt; mobile a
// touch phone profile; initScript(initScriptArg) runs before the page's own scripts;
// beforeGoto(page) may install routes. With beforeGoto, the first state is not waited for.
export async function openDashboard(server, {
  viewport = { width: 1280, height: 800 }, fakeMedia = false, mobile = false, initScript, initScriptArg, beforeGoto,
} = {}) {
  const profile = tempDir('orvane-chromium-');
  const args = [...CHROMIUM_FLAGS];
  if (fakeMedia) args.push('--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    // Chromium's sandbox cannot start as root; everyone else keeps it.
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args,
    viewport,
    ...(mobile ? { isMobile: true, hasTouch: true, deviceScaleFactor: 3 } : {}),
    locale: 'de-DE',
    timezoneId: TIMEZONE,
    acceptDownloads: true,
    permissions: fakeMedia ? ['microphone'] : [],
  });
  const page = context.pages()[0] ?? await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  if (initScript) await page.addInitScript(initScript, initScriptArg);
  if (beforeGoto) await beforeGoto(page);
  await page.goto(server.url);
  if (!beforeGoto) await waitForState(page);
  return {
    context,
    page,
    pageErrors,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The dashboard has drawn a state from the server (the CORE chip left its placeholder).
export async function waitForState(page) {
  await page.waitForFunction(() => {
    const value = document.querySelector('#chip-core [data-value]');
    return value && value.textContent !== '…';
  }, null, { timeout: 10000 });
}

// Polls fn until it returns a truthy value.
export async function eventually(fn, { timeout = 10000, interval = 50, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await sleep(interval);
  }
}

// Local calendar values in the household zone (the test process runs with the same TZ).
export function localDay(offsetDays = 0) {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function localDateTime(offsetDays, hours, minutes) {
  return `${localDay(offsetDays)}T${String(hours).padStart(2, '0')}:${String(minutes).padStart(2, '0')}`;
}
