// Permission questions of the real Claude Code (driven by the scripted model
// service) reach the task's page and the panel's inbox at once: answered on
// the page, the question leaves the inbox; answered from the inbox, it
// leaves the page. What was allowed ran; what was denied did not.
import test from 'node:test';
import assert from 'node:assert/strict';
import { claudeCode, modelService, withStack } from './harness.mjs';

const claude = claudeCode();

test('a permission question is answered on the page or in the panel', { timeout: 180000, skip: !claude && 'Claude Code is not installed (scripts/setup)' },
  () => withStack('permission', async (s) => {
    await s.startService();
    const model = await modelService(s);
    s.agent(claude);
    const site = await s.repo('site');
    const machine = await s.pairedRunner({ site }, { ANTHROPIC_BASE_URL: model, ANTHROPIC_API_KEY: 'sk-scripted' });
    const page = await s.browser();

    for (const { file, where, answer } of [
      { file: 'on-page.txt', where: 'page', answer: 'Allow' },
      { file: 'in-panel.txt', where: 'panel', answer: 'Allow' },
      { file: 'refused.txt', where: 'page', answer: 'Deny' },
    ]) {
      const command = `sh -c 'echo made > ${file}'`;
      const { id } = await s.control('POST', '/tasks', { machine: machine.id, prompt: `[[run ${command}]]`, folder: 'site' });
      await page.goto(`${s.url}/app/tasks/${id}`);
      // As the panel shows it: what it asks, the command, the agent's reason;
      // the raw input only behind Details.
      const question = page.locator('.question');
      await question.waitFor({ timeout: 60000 });
      assert.equal(await question.locator('.phrase').textContent(), 'Run a command in site');
      assert.equal(await question.locator('pre.detail').textContent(), command);
      assert.equal(await question.locator('.why').textContent(), 'Runs the requested command');
      assert.equal(await question.locator('pre.raw').isVisible(), false);
      assert.match(await page.textContent('#activity'), /^Waiting for your answer · \d+ s$/);

      // The same question in the panel's inbox, with its command.
      const inbox = await s.untilPanel('show the question', (p) => p.panel.approvals.some((a) => a.task === id));
      assert.equal(inbox.panel.status, 'Waiting for you');
      assert.ok(inbox.window.texts.includes('Needs you'), inbox.window.texts.join('\n'));
      assert.ok(inbox.window.texts.includes(command), inbox.window.texts.join('\n'));
      if (file === 'on-page.txt') {
        await s.shot(page, 'task-question');
        await question.locator('summary').click();
        assert.match(await question.locator('pre.raw').textContent(), /^Bash\n\{\n {2}"command"/);
        await s.shot(page, 'task-question-details');
        await s.panelShot('question');
      }

      if (where === 'page') {
        await question.locator(`button:text-is("${answer}")`).click();
      } else {
        await s.press('Allow once');
      }
      await question.waitFor({ state: 'detached', timeout: 20000 });
      await s.untilPanel('empty its inbox', (p) => p.panel.approvals.length === 0 && !p.window.texts.includes('Needs you'));

      await page.locator('#outcome-card:not([hidden])').waitFor({ timeout: 60000 });
      assert.equal(await page.textContent('#outcome-status'), 'Succeeded');
      const asked = (await s.control('GET', '/approvals')).filter((a) => a.task === id);
      assert.equal(asked.length, 1);
      assert.equal(asked[0].status, answer === 'Allow' ? 'approved' : 'denied');
      const { outcome } = await s.control('GET', `/tasks/${id}`);
      if (answer === 'Allow') {
        assert.match(outcome.diff, new RegExp(`\\+\\+\\+ b/${file}`), outcome.diff);
      } else {
        assert.equal(outcome.diff ?? '', '');
      }
    }
    assert.deepEqual(await s.control('GET', '/violations'), []);
  }));
