// Outside text on the pages is shown as text: a prompt, a folder name and an
// event body with markup, script and control characters; and a diff of
// 500,000 bytes is put on the page in slices, so that it never freezes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { claude, withStack } from './harness.mjs';

const hostile = '<script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2"><b>bold</b>\u0007\u001b[31m';

test('markup and control characters are shown as text; a large diff does not freeze the page', { timeout: 180000 },
  () => withStack('badinput', async (s) => {
    await s.startService();
    s.agent();
    const lines = [];
    for (let i = 0; lines.join('\n').length < 520000; i++) lines.push(`line ${i}: <i>not markup</i> & "quotes" \u0001`);
    s.script('big', [
      claude.session('sess-big'),
      claude.text('<script>window.__pwned = 3</script>An event with <b>tags</b>\u0007'),
      claude.writeFile('big.txt', lines.join('\n') + '\n'),
      claude.result('<img src=x onerror="window.__pwned = 4">done'),
    ]);
    const site = await s.repo('site');
    const folder = '<u>site</u>\u0001';
    const machine = await s.pairedRunner({ [folder]: site });
    // The panel's labels take it as plain text too.
    assert.ok(s.panel().window.texts.includes(folder), s.panel().window.texts.join('\n'));
    await s.panelShot('bad-input');
    const { id } = await s.control('POST', '/tasks', { machine: machine.id, prompt: `big ${hostile}`, folder });

    const page = await s.browser();
    await page.goto(`${s.url}/app/tasks`);
    await page.locator('[data-machine] .chip').first().waitFor();
    assert.match(await page.textContent('[data-machine]'), /<u>site<\/u>␁/);
    assert.match(await page.textContent(`tr[data-task="${id}"]`), /<script>window.__pwned = 1<\/script>/);

    // Rendering must come in slices: the page counts the lines it sees at each
    // turn of its event loop while the diff goes in.
    await page.goto(`${s.url}/app/tasks/${id}`);
    await page.evaluate(() => {
      window.__seen = [];
      const look = () => {
        window.__seen.push(document.querySelectorAll('#diff .ln').length);
        if (!document.querySelector('#diff[data-rendered="true"]')) setTimeout(look, 0);
      };
      look();
      window.__longest = 0;
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
      }).observe({ type: 'longtask', buffered: true });
    });
    await page.locator('#diff[data-rendered="true"]').waitFor({ timeout: 60000 });
    const seen = await page.evaluate(() => window.__seen);
    const partial = new Set(seen.filter((n) => n > 0 && n < seen[seen.length - 1]));
    assert.ok(partial.size >= 3, `the diff went in at once: ${seen.slice(0, 20).join(', ')}`);
    console.log(`bad input: the longest task while the 500,000-byte diff went in took ${Math.round(await page.evaluate(() => window.__longest))} ms`);

    assert.match(await page.textContent('#diff-stats'), /cut/);
    const rows = await page.locator('#diff .ln').count();
    assert.ok(rows > 10000, `${rows} lines`);
    assert.match(await page.locator('#diff .ln.add').nth(4).textContent(), /^\+line 4: <i>not markup<\/i> & "quotes" ␁$/);
    assert.equal(await page.textContent('#prompt'), 'big <script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2"><b>bold</b>␇␛[31m');
    assert.match(await page.textContent('.event-text .body'), /^<script>window.__pwned = 3<\/script>An event with <b>tags<\/b>␇$/);
    assert.equal(await page.textContent('#result'), '<img src=x onerror="window.__pwned = 4">done');
    assert.match(await page.textContent('#meta'), /<u>site<\/u>␁/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('main script, main img[src="x"], main b, main u, main i').count(), 0);
    await s.shot(page, 'task-bad-input');
  }));
