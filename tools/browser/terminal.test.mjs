// A finished task goes on in a terminal from its page: the terminal page
// agrees keys with the runner through WebCrypto alone and exchanges sealed
// records with it through the relay both ways (keystrokes in, output, sizes
// and the end out), on the test terminal host installed as morva-core.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { claude, until, withStack } from './harness.mjs';

// The screen's text, one line per row.
function screen(page) {
  return page.evaluate(() => [...document.querySelectorAll('.xterm-rows > div')]
    .map((r) => r.textContent.replace(/\u00a0/g, ' ')).join('\n'));
}

function untilScreen(page, what, re) {
  return until(what, async () => (await screen(page)).match(re), 20000, 100);
}

test('a finished task goes on in a terminal', { timeout: 240000 }, () => withStack('terminal', async (s) => {
  await s.startService();
  s.agent();
  s.script('term', [claude.session('sess-term'), claude.text('Done for now.'), claude.result('Done.')]);
  s.terminalHost();

  const machine = await s.pairedRunner({}, {}, { terminals: true });
  assert.match(machine.description.terminal_key, /^[A-Za-z0-9_-]{87}$/);
  const { id } = await s.control('POST', '/tasks', { machine: machine.id, prompt: 'term and leave it open' });
  const outcome = await s.outcome(id);
  assert.equal(outcome.status, 'succeeded', outcome.error);

  // In the terminal, "claude" goes on with the session in a shell.
  fs.rmSync(path.join(s.bin, 'claude'));
  fs.writeFileSync(path.join(s.bin, 'claude'), '#!/bin/sh\necho "going on with $*"\nexec /bin/sh\n', { mode: 0o755 });

  const page = await s.browser();
  await page.goto(`${s.url}/app/tasks/${id}`);
  await page.click('#open-terminal');
  await page.waitForURL(`${s.url}/app/tasks/${id}/terminal`);
  await page.locator('body[data-state="live"]').waitFor({ timeout: 30000 });
  await untilScreen(page, 'the resumed session', /going on with .*sess-term/);

  // Keystrokes in, output out.
  await page.keyboard.type('echo "answer-$((6*7))"');
  await page.keyboard.press('Enter');
  await untilScreen(page, 'the command\'s output', /^answer-42\s*$/m);

  // The terminal takes the page's size, and a new one when the window changes.
  const size = async () => {
    const d = await page.locator('#screen').evaluate((e) => ({ cols: e.dataset.cols, rows: e.dataset.rows }));
    return `${d.rows} ${d.cols}`;
  };
  const before = await size();
  await page.keyboard.type('stty size');
  await page.keyboard.press('Enter');
  await untilScreen(page, 'the first size', new RegExp(`^${before}\\s*$`, 'm'));
  await page.setViewportSize({ width: 800, height: 600 });
  const after = await until('a smaller screen', async () => ((await size()) !== before ? size() : null));
  await page.keyboard.type('stty size');
  await page.keyboard.press('Enter');
  await untilScreen(page, 'the new size', new RegExp(`^${after}\\s*$`, 'm'));
  await s.shot(page, 'terminal-live');

  // Closing the page's side ends the session, not the terminal: a second
  // opening finds the same shell.
  await page.keyboard.type('export MARK=still-here');
  await page.keyboard.press('Enter');
  await page.click('#close');
  await page.locator('body[data-state="closed"]').waitFor();
  assert.equal(await page.textContent('#state'), 'Closed');
  assert.match(await page.textContent('#note'), /^Closed here\. The terminal goes on on the machine: Reopen to see it again\.$/);
  await s.shot(page, 'terminal-closed');
  await page.click('#reopen');
  await page.locator('body[data-state="live"]').waitFor({ timeout: 30000 });
  await page.keyboard.type('echo "mark-$MARK"');
  await page.keyboard.press('Enter');
  await untilScreen(page, 'the same shell', /^mark-still-here\s*$/m);

  // The shell's end is the terminal's end.
  await page.keyboard.type('exit 3');
  await page.keyboard.press('Enter');
  await page.locator('body[data-state="ended"]').waitFor();
  // The end is said once: the badge, and how it ended on the note.
  assert.equal(await page.textContent('#state'), 'Ended');
  assert.match(await page.textContent('#note'), /^It ended: .*exit code 3\.$/);
  assert.equal(await page.locator('text=/exit code 3/').count(), 1);
  await s.shot(page, 'terminal-ended');
  assert.deepEqual(await s.control('GET', '/violations'), []);
}));
