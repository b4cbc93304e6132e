// The task list: the machines paired with this service, a form to send a
// task, and every task with where it stands. Machines are read every 2
// seconds, the list whenever the service has something new.
import { $, api, append, clear, el, every, firstLine, machineStateText, say, statusBadge } from '/app/static/common.js';

const PROGRAM_NAMES = { claude: 'Claude Code', codex: 'Codex', opencode: 'OpenCode', pi: 'Pi' };
const SCRATCH = '';
const NEW = '\u0000new';

let machines = [];

function programName(id) {
  return PROGRAM_NAMES[id] || id;
}

function machineCard(m) {
  const d = m.description;
  const dot = m.state === 'online' || m.state === 'busy' ? 'dot on' : m.state === 'paused' ? 'dot paused' : 'dot';
  const card = el('div', { class: 'card', 'data-machine': m.id, 'data-state': m.state },
    el('div', { class: 'spread' },
      el('div', { class: 'row' }, el('span', { class: dot }), el('b', {}, m.name)),
      el('span', { class: 'muted small state' }, machineStateText(m))),
    el('div', { class: 'muted small' },
      [d ? d.platform : m.platform, d && d.version ? `version ${d.version}` : null].filter(Boolean).join(' · ') || 'no description yet'));
  if (!d) return card;
  card.append(el('h3', {}, 'Folders'));
  card.append(d.folders.length
    ? el('div', {}, d.folders.map((f) => el('span', { class: 'chip' }, el('b', {}, f.name), f.git ? (f.repo ? ` · git · ${f.repo}` : ' · git') : '')))
    : el('div', { class: 'empty small' }, 'none allowed'));
  card.append(el('h3', {}, 'Agents'));
  card.append(d.programs.length
    ? el('div', {}, d.programs.map((p) => el('span', { class: 'chip' }, el('b', {}, programName(p.id)), ` · ${p.login}`)))
    : el('div', { class: 'empty small' }, 'None installed and logged in: no task can run here until one is. Its panel says what each agent lacks.'));
  if (m.devices.length) {
    card.append(el('h3', {}, 'Printers'));
    card.append(el('div', {}, m.devices.map((p) => el('span', { class: 'chip' }, el('b', {}, p.name), ` · ${p.status}`,
      p.progress !== undefined ? ` · ${p.progress}%` : '', p.job ? ` · ${p.job}` : '', p.error ? ` · ${p.error}` : ''))));
  }
  card.append(el('div', { class: 'muted small' }, d.terminal_key ? 'Terminals are offered.' : 'Terminals are not offered.'));
  return card;
}

// Fills a select with [value, text] pairs, keeping the choice; a select whose
// options did not change is left alone (it may be open under the pointer).
function fillSelect(select, options, keep) {
  const key = JSON.stringify(options);
  if (select.dataset.options === key) return;
  select.dataset.options = key;
  const before = keep ? select.value : undefined;
  clear(select);
  for (const [value, text] of options) select.append(el('option', { value }, text));
  if (before !== undefined && options.some(([v]) => v === before)) select.value = before;
}

function chosenMachine() {
  return machines.find((m) => String(m.id) === $('machine').value);
}

function fillChoices() {
  const live = machines.filter((m) => !m.revoked);
  fillSelect($('machine'), live.map((m) => [String(m.id), m.name]), true);
  const m = chosenMachine();
  const d = m && m.description;
  const folders = [[SCRATCH, 'No folder (a scratch folder)']];
  if (d) for (const f of d.folders) folders.push([f.name, f.name]);
  folders.push([NEW, 'New project\u2026']);
  fillSelect($('folder'), folders, true);
  // Only the agents the machine can run; before it has said, Claude Code,
  // which a task names when it names none.
  const programs = d ? d.programs.map((p) => [p.id, programName(p.id)]) : [['claude', 'Claude Code']];
  fillSelect($('program'), programs, true);
  $('new-folder-field').hidden = $('folder').value !== NEW;
  const noAgent = live.length > 0 && programs.length === 0;
  $('no-agent').hidden = !noAgent;
  $('send-button').disabled = live.length === 0 || noAgent;
}

let states = '';

async function loadMachines() {
  machines = (await api('GET', '/machines')).data;
  // The list says why a task waits: it is drawn again when a machine's state changes.
  const now = machines.map((m) => `${m.id}:${m.state}`).join(',');
  if (now !== states) version = null;
  states = now;
  const live = machines.filter((m) => !m.revoked);
  const box = clear($('machines'));
  if (!live.length) box.append(el('p', { class: 'empty' }, 'No machine is paired yet. Start Ovrin Runner and press Connect; confirm its code here.'));
  for (const m of live) box.append(machineCard(m));
  $('machine-count').textContent = live.length === 1 ? '1 machine' : `${live.length} machines`;
  fillChoices();
}

let version = null;

function location_(t) {
  if (t.folder) return t.folder;
  if (t.new_folder) return `new: ${t.new_folder}`;
  return 'scratch';
}

async function loadTasks() {
  const r = await api('GET', '/tasks?view=brief' + (version ? '&since=' + encodeURIComponent(version) : ''));
  if (r.status === 204) return;
  version = r.version;
  const body = clear($('tasks'));
  for (const t of r.data) {
    const link = el('a', { href: `/app/tasks/${t.id}` }, firstLine(t.prompt) || '(no request)');
    const status = el('td', {}, statusBadge(t.status));
    if (t.open_questions) append(status, ' ', el('span', { class: 'badge status-stopping' }, t.open_questions === 1 ? '1 question' : `${t.open_questions} questions`));
    // A task that waits says why, when its machine takes no task.
    const m = machines.find((x) => x.id === t.machine);
    if (t.status === 'queued' && m && (m.state === 'paused' || m.state === 'offline')) {
      append(status, ' ', el('span', { class: 'badge status-stopping waits' }, m.state === 'paused' ? 'machine paused' : 'machine not taking tasks'));
    }
    body.append(el('tr', { class: 'task', 'data-task': t.id },
      el('td', { class: 'muted' }, String(t.id)),
      el('td', { class: 'prompt' }, link),
      el('td', {}, t.machine_name),
      el('td', {}, location_(t)),
      el('td', {}, programName(t.program || 'claude')),
      status,
      el('td', { class: 'num' }, String(t.events))));
  }
  $('no-tasks').hidden = r.data.length > 0;
  $('task-count').textContent = r.data.length === 1 ? '1 task' : `${r.data.length} tasks`;
}

$('machine').addEventListener('change', fillChoices);
$('folder').addEventListener('change', () => {
  $('new-folder-field').hidden = $('folder').value !== NEW;
});

$('send').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  say($('send-problem'), null);
  const prompt = $('prompt').value;
  if (!prompt.trim()) return say($('send-problem'), new Error('Say what should be done.'));
  const m = chosenMachine();
  if (!m) return say($('send-problem'), new Error('Pair a machine first.'));
  const task = { machine: m.id, prompt, program: $('program').value, is_isolated: $('isolated').checked };
  if ($('folder').value === NEW) {
    const name = $('new-folder').value.trim();
    if (!name) return say($('send-problem'), new Error('Name the new project.'));
    task.new_folder = name;
  } else if ($('folder').value !== SCRATCH) {
    task.folder = $('folder').value;
  }
  $('send-button').disabled = true;
  try {
    const r = await api('POST', '/tasks', task);
    location.assign(`/app/tasks/${r.data.id}`);
  } catch (e) {
    say($('send-problem'), e);
    $('send-button').disabled = false;
  }
});

every(2000, loadMachines);
every(700, loadTasks);
