// The trial of scripts/run, with the window: the four agents that
// scripts/setup pinned, set up against the scripted model service as
// scripts/run sets them up, and the stand-in terminal host as morva-core.
// The machine is paired through the pages; each agent finishes a task sent
// from the tasks page, its question answered on the page; then the states a
// user meets on the way: a task that works and one that stops, a paused
// machine and the task that waits for it, terminals off and on, and a task
// that does not exist. Each state is checked and its screenshot kept.
import test from 'node:test';
import assert from 'node:assert/strict';
import { modelService, pinnedAgent, until, withStack } from './harness.mjs';

const AGENTS = [['claude', 'Claude Code'], ['codex', 'Codex'], ['opencode', 'OpenCode'], ['pi', 'Pi']];
const missing = AGENTS.filter(([id]) => !pinnedAgent(id)).map(([, name]) => name);

// Allows every question the task's page shows until the task has its outcome;
// the number of questions answered.
async function answerUntilDone(page, shoot) {
  let answered = 0;
  const done = page.locator('#outcome-card:not([hidden])');
  await until('the task to end', async () => {
    if (await done.isVisible()) return true;
    const allow = page.locator('.question button.allow');
    if (await allow.count()) {
      if (answered === 0 && shoot) await shoot();
      await allow.first().click();
      answered++;
    }
    return false;
  }, 180000, 200);
  return answered;
}

test('the trial: each agent finishes a task from the pages, and the panel and pages say what happens',
  { timeout: 290000, skip: missing.length > 0 && `not installed: ${missing.join(', ')} (scripts/setup)` },
  () => withStack('trial', async (s) => {
    await s.startService({ onlineMs: 1000 });
    const model = await modelService(s);
    const agents = s.trialAgents(model);
    s.terminalHost();
    const site = await s.repo('site');
    s.startRunner({ site }, { ...agents, PATH: `${s.bin}:${agents.PATH}` });

    // Paired through the pages, as the panel's Connect opens them.
    await s.untilPanel('offer Connect', (p) => p.window.buttons.includes('Connect'));
    assert.ok(s.panel().window.texts.includes(`Connects to ${new URL(s.url).host}`), s.panel().window.texts.join('\n'));
    await s.press('Connect');
    const [address] = await until('the panel to open the pairing page', () => s.opened().length && s.opened());
    const page = await s.browser();
    await page.goto(address);
    await page.click('#confirm');
    await page.locator('#done').waitFor();

    // The panel lists the agents found, each with its login.
    const found = await s.untilPanel('list the agents', (p) => p.panel.online && p.panel.agents.length === 4, 60000);
    assert.deepEqual(found.panel.agents.map((a) => a.name), AGENTS.map(([, name]) => name));
    for (const a of found.panel.agents) assert.notEqual(a.login, '', `${a.name}: ${a.why}`);
    assert.ok(found.window.texts.includes('Agents here'), found.window.texts.join('\n'));
    await s.panelShot('trial-agents');

    // Each agent works a task sent from the tasks page, in the allowed git
    // folder: its command is asked about on the page, and its file, diff and
    // picture come back.
    const ids = {};
    for (const [agent, name] of AGENTS) {
      await page.goto(`${s.url}/app/tasks`);
      await page.locator(`#program option[value="${agent}"]`).waitFor({ state: 'attached', timeout: 30000 });
      await page.locator('#folder option[value="site"]').waitFor({ state: 'attached' });
      await page.fill('#prompt', `[[run sh -c 'echo made by ${agent} > ${agent}.txt']] [[picture ${agent}.png]]`);
      await page.selectOption('#folder', 'site');
      await page.selectOption('#program', agent);
      await page.click('#send-button');
      await page.waitForURL(/\/app\/tasks\/\d+$/);
      ids[agent] = Number(page.url().split('/').pop());
      const answered = await answerUntilDone(page, agent === 'claude' ? async () => {
        await page.locator('.question .phrase').waitFor();
        assert.equal(await page.textContent('.question .phrase'), 'Run a command in site');
        assert.match(await page.textContent('#activity'), /^Waiting for your answer · \d+ s$/);
        await s.shot(page, 'trial-question');
      } : null);
      assert.ok(answered >= 1, `${name} asked nothing`);
      assert.equal(await page.textContent('#outcome-status'), 'Succeeded', name);
      await page.locator('#diff[data-rendered="true"]').waitFor();
      assert.ok((await page.locator('#diff details').evaluateAll((ds) => ds.map((d) => d.dataset.path))).includes(`${agent}.txt`), name);
      const img = page.locator('.event-image img');
      await until(`${name}'s picture`, () => img.first().evaluate((i) => i.complete && i.naturalWidth === 48));
      assert.match(await page.textContent('#activity'), /^Took \d+/);
      // Terminals are off here: the page says how to turn them on.
      assert.match(await page.textContent('#terminals-off'), /press Allow terminals in its Ovrin Runner panel/);
      assert.equal(await page.locator('#open-terminal').count(), 0);
      await s.shot(page, `trial-${agent}-done`);
    }
    // The panel lists them as done, newest first.
    const lately = await s.untilPanel('list the ended tasks', (p) => p.panel.recent.length === 4);
    assert.deepEqual(lately.panel.recent.map((e) => e.id), [ids.pi, ids.opencode, ids.codex, ids.claude]);
    assert.ok(lately.window.texts.includes('Lately'), lately.window.texts.join('\n'));
    await s.panelShot('trial-lately');

    // Terminals on: a finished task goes on in a terminal, on the stand-in
    // terminal host.
    s.setTerminals(true);
    await page.goto(`${s.url}/app/tasks/${ids.claude}`);
    await page.locator('#open-terminal').waitFor({ timeout: 30000 });
    await s.shot(page, 'trial-terminal-offered');
    await page.click('#open-terminal');
    await page.locator('body[data-state="live"]').waitFor({ timeout: 30000 }).catch(async (e) => {
      throw new Error(`${e.message}: ${await page.evaluate(() => document.body.dataset.state)} ${await page.textContent('#state')} / ${await page.textContent('#note')} / ${await page.textContent('#problem')}`);
    });
    await s.shot(page, 'trial-terminal-live');
    await page.click('#close');
    await page.locator('body[data-state="closed"]').waitFor();
    assert.equal(await page.isVisible('#reopen'), true);

    // Paused: the machine takes no task, and the task that waits says so.
    await s.press('Pause');
    await s.untilPanel('show it paused', (p) => p.panel.paused && p.panel.status === 'Paused');
    await s.panelShot('trial-paused');
    const { id: waiting } = await s.control('POST', '/tasks', { prompt: '[[slow 60]]', program: 'claude' });
    await page.goto(`${s.url}/app/tasks/${waiting}`);
    await page.locator('#activity', { hasText: /is paused, and takes no new task until Resume is pressed/ }).waitFor({ timeout: 30000 });
    assert.equal(await page.textContent('#status'), 'Queued');
    await s.shot(page, 'trial-waits-paused');
    await page.goto(`${s.url}/app/tasks`);
    await page.locator('[data-machine][data-state="paused"]').waitFor({ timeout: 30000 });
    await page.locator(`tr[data-task="${waiting}"] .waits`).waitFor();
    await s.shot(page, 'trial-machine-paused');

    // Resumed, it works the task and says for how long; Stop says so at once.
    await s.press('Resume');
    await page.goto(`${s.url}/app/tasks/${waiting}`);
    await page.locator('#activity', { hasText: /^Working · \d+ s$/ }).waitFor({ timeout: 60000 });
    await s.shot(page, 'trial-working');
    await page.click('#stop');
    await page.locator('#status', { hasText: 'Stopping…' }).waitFor({ timeout: 2000 });
    assert.match(await page.textContent('#activity'), /^Stopping…/);
    await s.shot(page, 'trial-stopping');
    await page.locator('#outcome-status', { hasText: 'Cancelled' }).waitFor({ timeout: 60000 });

    // A task that does not exist: said once, and not asked about again.
    let asked = 0;
    page.on('request', (r) => {
      if (r.url().includes('/_control/tasks/999999')) asked++;
    });
    await page.goto(`${s.url}/app/tasks/999999`);
    await page.locator('#missing:not([hidden])').waitFor();
    assert.equal(await page.textContent('#missing'), 'There is no task 999999: it does not exist on this service.');
    await page.waitForTimeout(1500);
    assert.equal(asked, 1);
    await s.shot(page, 'trial-missing');

    assert.deepEqual(await s.control('GET', '/violations'), []);
  }));
