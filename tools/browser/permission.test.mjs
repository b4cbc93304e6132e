// A permission question the agent asks through the runner's approve-mcp role
// shows on the task's page; Allow and Deny there reach the agent.
import test from 'node:test';
import assert from 'node:assert/strict';
import { agentAsking, withStack } from './harness.mjs';

test('a permission question is answered on the page', { timeout: 180000 }, () => withStack('permission', async (s) => {
  await s.startService();
  s.agent(agentAsking);
  const machine = await s.pairedRunner();
  const page = await s.browser();
  for (const [answer, result] of [['Allow', 'Allowed and done.'], ['Deny', 'Denied, so nothing was run.']]) {
    const { id } = await s.control('POST', '/tasks', { machine: machine.id, prompt: `clean the build, then ${answer.toLowerCase()}` });
    await page.goto(`${s.url}/app/tasks/${id}`);
    const question = page.locator('.question');
    await question.waitFor({ timeout: 40000 });
    assert.match(await question.textContent(), /Bash/);
    assert.match(await question.locator('pre').textContent(), /rm -rf build && make/);
    if (answer === 'Allow') await s.shot(page, 'task-question');
    await question.locator(`button:text-is("${answer}")`).click();
    await question.waitFor({ state: 'detached' });
    await page.locator('#result').filter({ hasText: result }).waitFor({ timeout: 40000 });
    const asked = (await s.control('GET', '/approvals')).filter((a) => a.task === id);
    assert.equal(asked.length, 1);
    assert.equal(asked[0].status, answer === 'Allow' ? 'approved' : 'denied');
  }
  assert.deepEqual(await s.control('GET', '/violations'), []);
}));
