// The data-safety panel in the knowledge view: the snapshot list, the confirmation that says
// what a backup holds and what it replaces, and a restore that the dashboard shows at once.
// Usage: node backup.test.mjs <server binary>. Exits 77 (skip) without Chromium.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import {
  TIMEZONE, acquireBrowserSlot, eventually, openDashboard, outputDir, scenarioBinary, startServer,
} from './harness.mjs';

process.env.TZ = TIMEZONE;
const BINARY = scenarioBinary();

const task = (id, title) => ({
  id, title, status: 'open', priority: 'normal', aiManaged: false, createdAt: '2026-12-01T10:00:00+01:00',
});

for (const theme of ['orvane', 'apple']) {
  test(`a snapshot restores after a confirmation that names its contents (${theme})`, async () => {
    const release = await acquireBrowserSlot();
    const server = await startServer(BINARY, {
      initialState: { tasks: [task('task_a', 'Steuer'), task('task_b', 'Fenster')] },
      env: { HOME_AUTOMATION_INTERVAL: '0' },
    });
    const dash = await openDashboard(server, {
      viewport: { width: 1440, height: 900 },
      initScript: ([t]) => {
        localStorage.setItem('orvane-ui-theme', t);
        localStorage.setItem('orvane-clean-view', 'knowledge');
      },
      initScriptArg: [theme],
    });
    try {
      const { page } = dash;
      // The snapshot taken at start-up holds the two tasks.
      await eventually(async () => (await page.locator('#backup-list .item.backup').count()) === 1,
        { message: 'the start-up snapshot in the list' });
      assert.match(await page.locator('#backup-list .item.backup').innerText(), /2 Aufgaben/);
      const added = await fetch(`${server.url}/api/tasks`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ title: 'Neu danach' }),
      });
      assert.equal(added.status, 200);
      await page.evaluate(() => window.orvane.refresh());
      await eventually(async () => (await page.evaluate(() => window.orvane.state().tasks.length)) === 3);

      await page.locator('#backup-list .item.backup button').click();
      const dialog = page.locator('#restore-dialog');
      await dialog.waitFor({ state: 'visible' });
      const text = await dialog.innerText();
      assert.match(text, /enthält: 2 Aufgaben/);
      assert.match(text, /Ersetzt werden alle aktuellen Daten: 3 Aufgaben/);
      await page.screenshot({ path: path.join(outputDir(), `backup-confirm-${theme}.png`) });
      await dialog.getByRole('button', { name: 'Wiederherstellen' }).click();
      await eventually(async () => /wiederhergestellt/.test(await page.locator('#toasts').innerText()),
        { message: 'the German answer of the restore' });
      await eventually(async () => (await page.evaluate(() => window.orvane.state().tasks.length)) === 2,
        { message: 'the restored tasks on the dashboard' });
      const state = await (await fetch(`${server.url}/api/state`)).json();
      assert.deepEqual(state.tasks.map((t) => t.title).sort(), ['Fenster', 'Steuer']);
      // The data before the restore is in the list now as well.
      await eventually(async () => /vor einer Wiederherstellung/.test(await page.locator('#backup-list').innerText()));
      await page.screenshot({ path: path.join(outputDir(), `backup-panel-${theme}.png`) });
      assert.deepEqual(dash.pageErrors, []);
    } finally {
      await dash.close();
      await server.stop();
      release();
    }
  });
}
