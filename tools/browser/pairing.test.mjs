// Pairing through the verification page: Connect on the application's panel
// opens the page with the code in the browser, confirming it there pairs
// the machine and the panel shows it connected, and the panel's Open tasks
// opens the tasks page with the machine online; a typed code and a declined
// pairing too.
import test from 'node:test';
import assert from 'node:assert/strict';
import { until, withStack } from './harness.mjs';

test('Connect on the panel pairs the machine on the page it opens', { timeout: 120000 }, () => withStack('pairing', async (s) => {
  await s.startService();
  s.agent();
  s.startRunner();
  await s.untilPanel('offer Connect', (p) => p.window.buttons.includes('Connect'));
  await s.panelShot('connect');
  await s.press('Connect');
  const [address] = await until('the panel to open the verification page', () => s.opened().length && s.opened(), 20000);
  const code = new URL(address).searchParams.get('code');
  assert.equal(address, `${s.url}/pair?code=${code}`);
  const shown = await s.untilPanel('show the code', (p) => p.panel.code === code);
  assert.ok(shown.window.texts.includes(code), shown.window.texts.join('\n'));
  await s.panelShot('code');

  // Without this start's key the pages answer nothing (a browser gets it
  // from the address scripts/run prints).
  const bare = await fetch(address);
  assert.equal(bare.status, 403);
  assert.match(await bare.text(), /needs its key/);
  const page = await s.browser();
  await page.goto(address);
  await page.locator('#pending').waitFor();
  assert.equal(await page.textContent('#shown-code'), code);
  assert.equal(await page.textContent('#account'), 'dev@example.com');
  await s.shot(page, 'pair');
  await page.click('#confirm');
  await page.locator('#done').waitFor();
  assert.match(await page.textContent('#done-text'), /is paired/);
  await s.shot(page, 'pair-done');

  const connected = await s.untilPanel('show the machine connected', (p) => p.panel.online, 30000);
  assert.equal(connected.panel.code, '');
  assert.ok(connected.window.texts.includes(`Connected to dev@example.com on ${new URL(s.url).host}`), connected.window.texts.join('\n'));
  assert.ok(connected.window.texts.includes('Ready for tasks'));
  await s.panelShot('connected');

  // Open tasks on the panel opens the service's tasks page.
  await s.press('Open tasks');
  const tasks = await until('the panel to open the tasks page', () => s.opened()[1]);
  assert.equal(tasks, `${s.url}/app/tasks`);
  await page.goto(tasks);
  await page.locator('[data-machine] .dot.on').waitFor({ timeout: 30000 });
  const card = await page.textContent('[data-machine]');
  assert.match(card, /Claude Code · Max subscription/);
  assert.match(card, /Terminals are not offered/);
  await s.shot(page, 'tasks-empty');

  // The same page again: the pairing is done, nothing is offered.
  await page.goto(address);
  await page.locator('#done').waitFor();
  assert.deepEqual((await s.control('GET', '/violations')), []);
}));

test('a typed code finds its pairing, which can be declined', { timeout: 60000 }, () => withStack('decline', async (s) => {
  await s.startService();
  const api = (p, body) => fetch(`${s.url}/api/v1/runner${p}`, {
    method: 'POST', body: JSON.stringify(body),
    headers: { Accept: 'application/json', 'Content-Type': 'application/json', 'User-Agent': 'ovrin-runner' },
  });
  const started = (await (await api('/pairings', { name: 'Build box', platform: 'linux/amd64' })).json()).data;
  const page = await s.browser();
  await page.goto(`${s.url}/pair`);
  await page.fill('#code', 'BCDF-0000');
  await page.click('#lookup button');
  await page.locator('#problem:not([hidden])').waitFor();
  assert.match(await page.textContent('#problem'), /No machine is waiting/);
  await page.fill('#code', started.user_code.toLowerCase());
  await page.click('#lookup button');
  await page.locator('#pending').waitFor();
  assert.equal(await page.textContent('#machine'), 'Build box');
  assert.equal(await page.textContent('#platform'), '(linux/amd64)');
  await page.click('#decline');
  await page.locator('#done').waitFor();
  const poll = await api('/pairings/token', { device_code: started.device_code });
  assert.equal(poll.status, 403);
}));
