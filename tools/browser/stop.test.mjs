// Stop on a task's page ends the agent; the task is delivered as cancelled,
// and leaves the panel's list of what the machine works on.
import test from 'node:test';
import assert from 'node:assert/strict';
import { claude, withStack } from './harness.mjs';

test('a task is stopped from its page', { timeout: 180000 }, () => withStack('stop', async (s) => {
  await s.startService();
  s.agent();
  s.script('wait', [claude.stoppable(), claude.session('sess-wait'), claude.text('Working on it for a long while.'), claude.sleep(120000),
    claude.result('Never reached.')]);
  const machine = await s.pairedRunner();
  const { id } = await s.control('POST', '/tasks', { machine: machine.id, prompt: 'wait for a long time' });
  const page = await s.browser();
  await page.goto(`${s.url}/app/tasks/${id}`);
  await page.locator('.event-text', { hasText: 'Working on it' }).waitFor({ timeout: 40000 });
  assert.equal(await page.textContent('#status'), 'Running');
  await s.shot(page, 'task-running');
  // The panel lists it while it runs.
  const working = await s.untilPanel('list the task', (p) => p.panel.tasks.some((t) => t.id === id));
  assert.equal(working.panel.status, 'Working');
  assert.ok(working.window.texts.includes('wait for a long time'), working.window.texts.join('\n'));
  await s.panelShot('working');
  await page.click('#stop');
  await page.locator('#status', { hasText: /Stopping|Cancelled/ }).waitFor();
  await page.locator('#outcome-status', { hasText: 'Cancelled' }).waitFor({ timeout: 40000 });
  assert.equal((await s.outcome(id)).status, 'cancelled');
  assert.equal(await page.isHidden('#stop'), true);
  await s.shot(page, 'task-cancelled');
  await s.untilPanel('be ready again', (p) => p.panel.tasks.length === 0 && p.panel.status === 'Ready for tasks');
  assert.deepEqual(await s.control('GET', '/violations'), []);
}));
