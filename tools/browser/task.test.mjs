// A task sent from the tasks page to the scripted agent: its events arrive on
// its page, with the picture the agent made, and the outcome shows the
// branch and the diff.
import test from 'node:test';
import assert from 'node:assert/strict';
import { claude, png, until, withStack } from './harness.mjs';

test('a task sent from the page shows its events, a picture and the diff', { timeout: 180000 }, () => withStack('task', async (s) => {
  await s.startService();
  s.agent();
  s.script('build', [
    claude.session('sess-build'),
    claude.text('Looking at the site first.'),
    claude.tool('toolu_1', 'Bash', { command: 'open index.html' }),
    claude.picture('toolu_1', png(320, 180, [90, 150, 230])),
    claude.writeFile('index.html', '<!doctype html>\n<h1>Hello from the runner</h1>\n'),
    claude.sleep(800),
    claude.text('Wrote index.html with a heading.'),
    claude.result('Made index.html.'),
  ]);
  const site = await s.repo('site');
  await s.pairedRunner({ site });

  const page = await s.browser();
  await page.goto(`${s.url}/app/tasks`);
  await page.locator('#folder option[value="site"]').waitFor({ state: 'attached' });
  await page.fill('#prompt', 'build a small page for the site');
  await page.selectOption('#folder', 'site');
  await s.shot(page, 'tasks-form');
  await page.click('#send-button');
  await page.waitForURL(/\/app\/tasks\/\d+$/);
  const id = page.url().split('/').pop();

  await page.locator('.event-text', { hasText: 'Looking at the site first.' }).waitFor({ timeout: 30000 });
  await page.locator('.event-tool', { hasText: 'Bash' }).waitFor();
  const img = page.locator('.event-image img');
  await img.waitFor();
  await until('the picture to load', () => img.evaluate((i) => i.complete && i.naturalWidth === 320));

  await page.locator('#outcome-card:not([hidden])').waitFor({ timeout: 40000 });
  await page.locator('#diff[data-rendered="true"]').waitFor();
  assert.equal(await page.textContent('#outcome-status'), 'Succeeded');
  assert.equal(await page.textContent('#result'), 'Made index.html.');
  assert.match(await page.textContent('#outcome-meta'), new RegExp(`ovrin/task-${id}`));
  assert.equal(await page.getAttribute('#diff details', 'data-path'), 'index.html');
  const added = await page.locator('#diff .ln.add').allTextContents();
  assert.ok(added.includes('+<h1>Hello from the runner</h1>'), added.join('\n'));
  assert.match(await page.textContent('#diff-stats'), /1 file changed, \+2 −0/);
  assert.equal(await page.isHidden('#stop'), true);
  await s.shot(page, 'task-done');

  // The list shows it finished.
  await page.goto(`${s.url}/app/tasks`);
  const row = page.locator(`tr[data-task="${id}"]`);
  await row.waitFor();
  assert.match(await row.textContent(), /Succeeded/);
  await s.shot(page, 'tasks-list');
  assert.deepEqual(await s.control('GET', '/violations'), []);
}));
