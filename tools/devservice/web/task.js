// One task's page: its request, its events as they arrive, the permission
// questions waiting for an answer, a Stop button, and its outcome with the
// diff. It asks the service twice a second for anything new.
import { $, api, append, bytes, clear, el, every, finished, say, statusBadge, visible } from '/app/static/common.js';
import { renderDiff } from '/app/static/diff.js';

const PROGRAM_NAMES = { claude: 'Claude Code', codex: 'Codex', opencode: 'OpenCode', pi: 'Pi' };
const id = location.pathname.split('/').pop();

let version = null;
let loaded = 0;          // events shown so far
let questionsKey = '';   // the open questions shown, so that the cards are not redrawn under the pointer
let outcomeShown = false;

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

function showHead(d) {
  const t = d.task;
  document.title = `Task ${t.id} · Ovrin`;
  $('title').textContent = `Task ${t.id}`;
  clear($('status')).append(statusBadge(d.status));
  meta($('meta'), [
    ['Machine', d.machine_name],
    ['Where', where(t)],
    ['Agent', PROGRAM_NAMES[t.program || 'claude'] || t.program],
    ['Thread', String(t.thread_id)],
    ['Session', d.sessions.length ? d.sessions[d.sessions.length - 1] : ''],
    ['Isolated', t.is_isolated ? 'yes: it comes from somebody else\'s page' : ''],
    ['GitHub', t.github_owners ? t.github_owners.join(', ') : ''],
  ]);
  $('prompt').textContent = visible(t.prompt);
  $('stop').hidden = finished(d.status) || d.status === 'stopping';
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

function showQuestions(d) {
  const open = finished(d.status) ? [] : d.questions.filter((q) => q.status === 'pending');
  const key = open.map((q) => q.id).join(',');
  if (key === questionsKey) return;
  questionsKey = key;
  const box = clear($('questions'));
  $('questions-card').hidden = open.length === 0;
  for (const q of open) {
    const problem = el('p', { class: 'problem', hidden: true });
    const allow = el('button', { class: 'allow', type: 'button' }, 'Allow');
    const deny = el('button', { class: 'deny', type: 'button' }, 'Deny');
    const card = el('div', { class: 'question', 'data-question': q.id },
      el('div', {}, 'The agent asks to use ', el('span', { class: 'tool' }, q.tool), ':'),
      el('pre', { class: 'block' }, q.input),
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
    box.append(card);
  }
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
  // The agent's session can go on in a terminal, when the machine allows it.
  if (o.session_id) {
    const slot = clear($('terminal-slot'));
    slot.append(el('a', { class: 'button-link', id: 'open-terminal', href: `/app/tasks/${encodeURIComponent(id)}/terminal` }, 'Open terminal'),
      el('span', { class: 'muted small' }, ' Go on with this work in a terminal, end-to-end encrypted.'));
    slot.hidden = false;
  }
  if (o.diff) {
    $('diff-box').hidden = false;
    renderDiff(o.diff, $('diff'), $('diff-stats'));
  } else {
    $('no-changes').hidden = false;
  }
}

async function refresh() {
  const q = `/tasks/${encodeURIComponent(id)}?from=${loaded}` + (version ? `&since=${encodeURIComponent(version)}` : '');
  let r;
  try {
    r = await api('GET', q);
  } catch (e) {
    if (e.status === 404) {
      say($('missing'), new Error(`There is no task ${id}.`));
      $('head').hidden = true;
      return;
    }
    throw e;
  }
  if (r.status === 204) return;
  const d = r.data;
  showHead(d);
  if (!showEvents(d)) {
    loaded = 0;
    clear($('events'));
    version = null;
    return;
  }
  showQuestions(d);
  showOutcome(d);
  version = r.version;
}

$('stop').addEventListener('click', async () => {
  $('stop').disabled = true;
  say($('stop-problem'), null);
  try {
    await api('POST', `/tasks/${encodeURIComponent(id)}/stop`);
    $('stop').hidden = true;
  } catch (e) {
    say($('stop-problem'), e);
  } finally {
    $('stop').disabled = false;
  }
});

every(500, refresh);
