// Pairing through the verification page: the runner's application role asks
// for a pairing by itself, the page shows it, and confirming it there pairs
// the runner; a typed code and a declined pairing too.
import test from 'node:test';
import assert from 'node:assert/strict';
import { until, withStack } from './harness.mjs';

test('a runner is paired on the verification page it names', { timeout: 180000 }, () => withStack('pairing', async (s) => {
  await s.startService();
  s.agent();
  s.startRunner();
  const said = await until('the runner to name its code and page', () => s.runner.out.match(/confirm the code (\S+) at (\S+)/), 30000);
  const [, code, address] = said;
  assert.equal(address, `${s.url}/pair?code=${code}`);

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

  await until('the runner to be online', () => /\bonline\b/.test(s.runner.out), 30000);
  await page.click('text=Go to the tasks');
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
