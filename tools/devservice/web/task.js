// One task's page: its request, what it is doing now (or why it waits), its
// events as they arrive, the permission questions waiting for an answer (as
// Ovrin Runner's panel shows them), a Stop button, and its outcome with the
// diff. It asks the service twice a second for anything new, until the task
// turns out not to exist.
import { $, api, append, bytes, clear, duration, el, every, finished, questionParts, say, statusBadge, toolPhrase, visible } from '/app/static/common.js';
import { renderDiff } from '/app/static/diff.js';

const PROGRAM_NAMES = { claude: 'Claude Code', codex: 'Codex', opencode: 'OpenCode', pi: 'Pi' };
const id = location.pathname.split('/').pop();

let version = null;
let loaded = 0;          // events shown so far
let questionsKey = '';   // the open questions shown, so that the cards are not redrawn under the pointer
let outcomeShown = false;
let last = null;         // the task as last read
let stopping = false;    // Stop was pressed here

function meta(list, pairs) {
  clear(list);
  for (const [name, value] of pairs) {
    if (value === undefined || value === null || value === '') continue;
    list.append(el('dt', {}, name), el('dd', {}, value));
  }
}

function where(t) {
  if (t.folder) return t.folder;
  if (t.new_folder) return `a new project, ${t.new_folder}`;
  return 'a scratch folder';
}

function statusOf(d) {
  return stopping && !finished(d.status) ? 'stopping' : d.status;
}

function showHead(d) {
  const t = d.task;
  document.title = `Task ${t.id} · Ovrin`;
  $('title').textContent = `Task ${t.id}`;
  clear($('status')).append(statusBadge(statusOf(d)));
  meta($('meta'), [
    ['Machine', d.machine_name],
    ['Where', where(t)],
    ['Agent', PROGRAM_NAMES[t.program || 'claude'] || t.program],
    ['Conversation', `thread ${t.thread_id}: its tasks go on in the same worktree and the agent's session`],
    ['Isolated', t.is_isolated ? 'yes: it comes from somebody else\'s page' : ''],
    ['GitHub', t.github_owners ? t.github_owners.join(', ') : ''],
  ]);
  $('prompt').textContent = visible(t.prompt);
  $('stop').hidden = finished(d.status) || d.status === 'stopping' || stopping;
}

// Why a queued task waits, from where its machine stands.
function waitText(d) {
  const m = d.machine_name || 'the machine';
  switch (d.machine_state) {
    case 'paused':
      return `Waiting: ${m} is paused, and takes no new task until Resume is pressed in its Ovrin Runner panel.`;
    case 'offline':
      return `Waiting: ${m} is not taking tasks. It is paused (Resume in its Ovrin Runner panel), or Ovrin Runner is not running there.`;
    case 'busy':
      return `Waiting: ${m} works on as many tasks as it takes at once; this one comes when one of them ends.`;
    case 'new':
      return `Waiting for ${m}, which has not connected yet.`;
    case 'revoked':
      return `${m} is disconnected: nothing will take this task.`;
    default:
      return `Waiting for ${m} to take it, within a few seconds.`;
  }
}

// What the task is doing now, or why it waits; kept current every second.
function showActivity() {
  const line = $('activity');
  if (!last) return;
  const d = last;
  const since = d.claimed_at ? Date.parse(d.claimed_at) : NaN;
  const took = Number.isNaN(since) ? '' : duration((d.ended_at ? Date.parse(d.ended_at) : Date.now()) - since);
  let text = '';
  let kind = '';
  if (finished(d.status)) {
    text = took ? `Took ${took}.` : '';
    kind = 'done';
  } else if (d.status === 'queued') {
    text = waitText(d);
    kind = 'waiting';
  } else if (d.status === 'stopping' || stopping) {
    text = `Stopping\u2026 ${took}`;
    kind = 'waiting';
  } else if (d.questions.some((q) => q.status === 'pending')) {
    text = `Waiting for your answer \u00b7 ${took}`;
    kind = 'waiting';
  } else {
    text = `Working \u00b7 ${took}`;
  }
  line.className = `activity ${kind}`;
  line.textContent = text;
  line.hidden = !text;
}

function eventItem(e) {
  const body = el('div', { class: 'body' }, e.body);
  if (e.kind === 'image' && e.image) {
    const img = el('img', { src: `/_control/pictures/${encodeURIComponent(e.image)}`, alt: e.body });
    body.append(el('a', { href: img.getAttribute('src'), target: '_blank', rel: 'noopener' }, img));
  }
  return el('li', { 'data-sequence': e.sequence, class: `event event-${e.kind}` }, el('span', { class: `kind kind-${e.kind}` }, e.kind), body);
}

function showEvents(d) {
  if (d.events_from !== loaded) return false;  // out of step: read everything again
  const list = $('events');
  for (const e of d.events) list.append(eventItem(e));
  loaded = d.events_total;
  $('no-events').hidden = loaded > 0;
  $('event-count').textContent = loaded === 1 ? '1 event' : `${loaded} events`;
  return true;
}

// A question's card: what it asks as the panel says it, the command, file or
// address, the agent's reason, and the raw input behind "Details".
function questionCard(d, q) {
  const problem = el('p', { class: 'problem', hidden: true });
  const allow = el('button', { class: 'allow', type: 'button' }, 'Allow');
  const deny = el('button', { class: 'deny', type: 'button' }, 'Deny');
  const parts = questionParts(q.input);
  let pretty = q.input;
  try {
    pretty = JSON.stringify(JSON.parse(q.input), null, 2);
  } catch {}
  const card = el('div', { class: 'question', 'data-question': q.id },
    el('div', { class: 'phrase' }, toolPhrase(q.tool) + (d.task.folder ? ` in ${d.task.folder}` : '')),
    parts.main ? el('pre', { class: 'block detail' }, parts.main) : null,
    parts.description ? el('p', { class: 'why' }, parts.description) : null,
    parts.rest ? el('pre', { class: 'block rest' }, parts.rest) : null,
    el('details', {}, el('summary', {}, 'Details'), el('pre', { class: 'block raw' }, `${q.tool}\n${pretty}`)),
    el('div', { class: 'row' }, allow, deny),
    problem);
  const answer = async (approve) => {
    allow.disabled = deny.disabled = true;
    try {
      await api('POST', `/approvals/${q.id}`, { approve });
      card.remove();
      $('questions-card').hidden = !$('questions').firstChild;
    } catch (e) {
      if (e.status === 409) {
        card.remove();
        $('questions-card').hidden = !$('questions').firstChild;
        return;
      }
      say(problem, e);
      allow.disabled = deny.disabled = false;
    }
  };
  allow.addEventListener('click', () => answer(true));
  deny.addEventListener('click', () => answer(false));
  return card;
}

function showQuestions(d) {
  const open = finished(d.status) ? [] : d.questions.filter((q) => q.status === 'pending');
  const key = open.map((q) => q.id).join(',');
  if (key === questionsKey) return;
  questionsKey = key;
  const box = clear($('questions'));
  $('questions-card').hidden = open.length === 0;
  for (const q of open) box.append(questionCard(d, q));
}

// A finished task's session can go on in a terminal when its machine offers
// terminals; otherwise the page says how to turn them on.
function showTerminalSlot(d) {
  const slot = $('terminal-slot');
  const o = d.outcome;
  if (!o || !o.session_id) return;
  const want = d.terminals ? 'link' : 'off';
  if (slot.dataset.shows === want) return;
  slot.dataset.shows = want;
  clear(slot);
  if (d.terminals) {
    slot.append(el('a', { class: 'button-link', id: 'open-terminal', href: `/app/tasks/${encodeURIComponent(id)}/terminal` }, 'Open terminal'),
      el('span', { class: 'muted small' }, ' Go on with this work in a terminal, end-to-end encrypted.'));
  } else {
    slot.append(el('p', { class: 'muted note-line', id: 'terminals-off' },
      `To go on with this work in a terminal, allow terminals on ${d.machine_name || 'the machine'}: `,
      'press Allow terminals in its Ovrin Runner panel, then come back here.'));
  }
  slot.hidden = false;
}

function showOutcome(d) {
  const o = d.outcome;
  if (!o || outcomeShown) return;
  outcomeShown = true;
  $('outcome-card').hidden = false;
  clear($('outcome-status')).append(statusBadge(o.status));
  meta($('outcome-meta'), [
    ['Branch', o.branch || ''],
    ['Session', o.session_id || ''],
  ]);
  if (o.result) {
    $('result').textContent = visible(o.result);
    $('result-box').hidden = false;
  }
  if (o.error) {
    $('error').textContent = visible(o.error);
    $('error-box').hidden = false;
  }
  if (o.printables && o.printables.length) {
    const rows = clear($('printables'));
    for (const p of o.printables) rows.append(el('tr', {}, el('td', {}, p.name), el('td', { class: 'num' }, bytes(p.size))));
    $('printables-box').hidden = false;
  }
  if (o.diff) {
    $('diff-box').hidden = false;
    renderDiff(o.diff, $('diff'), $('diff-stats'));
  } else {
    $('no-changes').hidden = false;
  }
}

let polls = 0;

async function refresh() {
  // Where the machine stands changes no version: every few seconds the
  // task is read whole again all the same.
  const since = version && ++polls % 10 !== 0 ? `&since=${encodeURIComponent(version)}` : '';
  const q = `/tasks/${encodeURIComponent(id)}?from=${loaded}` + since;
  let r;
  try {
    r = await api('GET', q);
  } catch (e) {
    if (e.status === 404) {
      // Nothing will come of asking again.
      say($('missing'), new Error(`There is no task ${id}: it does not exist on this service.`));
      $('head').hidden = true;
      document.body.dataset.missing = 'true';
      return false;
    }
    throw e;
  }
  if (r.status === 204) return true;
  const d = r.data;
  last = d;
  showHead(d);
  if (!showEvents(d)) {
    loaded = 0;
    clear($('events'));
    version = null;
    return true;
  }
  showQuestions(d);
  showOutcome(d);
  showTerminalSlot(d);
  showActivity();
  version = r.version;
  return true;
}

$('stop').addEventListener('click', async () => {
  $('stop').disabled = true;
  say($('stop-problem'), null);
  try {
    await api('POST', `/tasks/${encodeURIComponent(id)}/stop`);
    // Said at once; the task's own answer follows.
    stopping = true;
    $('stop').hidden = true;
    if (last) {
      clear($('status')).append(statusBadge(statusOf(last)));
      showActivity();
    }
  } catch (e) {
    say($('stop-problem'), e);
  } finally {
    $('stop').disabled = false;
  }
});

every(500, refresh);
setInterval(showActivity, 1000);
