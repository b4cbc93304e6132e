// A finished task's terminal in the browser: the viewer's side of the
// encrypted channel (channel.js) with xterm.js as the screen. It asks the
// service to open a terminal on the task (POST /terminal/open with this
// session's public key), connects to the relay's browser socket and then
// speaks only sealed records: a hello with the screen's size, keystrokes,
// resizes and focus out; output, status and the end in.
import { api, $, visible } from '/app/static/common.js';
import { Channel, BYTES, CONTROL, viewerKeys } from '/app/static/channel.js';
import { Terminal } from '/app/static/xterm/xterm.mjs';
import { FitAddon } from '/app/static/xterm/addon-fit.mjs';

const id = Number(location.pathname.split('/')[3]);
const encoder = new TextEncoder();
const decoder = new TextDecoder();

// xterm.js writes its own style elements; the page's policy lets them in
// only with the nonce the service gave this page.
const styleNonce = document.querySelector('meta[name="style-nonce"]').content;
const createElement = Document.prototype.createElement;
Document.prototype.createElement = function (tag, options) {
  const node = createElement.call(this, tag, options);
  if (String(tag).toLowerCase() === 'style') node.nonce = styleNonce;
  return node;
};

let channel = null;
let finalState = null;  // set once the session has ended, so that the socket's close does not overwrite it

// The page's state, on the badge and on the body for tests: connecting,
// live, ended, closed or failed.
function state(name, text) {
  document.body.dataset.state = name;
  const badge = $('state');
  badge.className = `badge ${name === 'connecting' ? 'status-queued' : name}`;
  badge.textContent = text;
  $('close').disabled = name !== 'live';
  $('close').hidden = name === 'closed' || name === 'ended';
  // A session closed here, or one that failed, can be opened again; the
  // terminal itself goes on on the machine.
  $('reopen').hidden = name !== 'closed' && name !== 'failed';
}

function problem(text) {
  $('problem').hidden = !text;
  $('problem').textContent = text ? visible(text) : '';
}

function note(text) {
  $('note').textContent = visible(text);
}

// The session's end, said once: on the badge, and why on the note.
function end(name, text, why) {
  if (finalState) return;
  finalState = name;
  state(name, text);
  if (name === 'closed') note('Closed here. The terminal goes on on the machine: Reopen to see it again.');
  else if (name === 'ended') note(why || 'The terminal has ended.');
  else if (why) problem(why);
}

const term = new Terminal({
  cursorBlink: true,
  fontFamily: '"DejaVu Sans Mono", ui-monospace, Menlo, Consolas, monospace',
  fontSize: 13,
  scrollback: 5000,
  theme: { background: '#11151c' },
});
const fit = new FitAddon();
term.loadAddon(fit);
term.open($('screen'));
fit.fit();

function showSize() {
  $('screen').dataset.cols = term.cols;
  $('screen').dataset.rows = term.rows;
}
showSize();

function control(payload) {
  let c;
  try {
    c = JSON.parse(decoder.decode(payload));
  } catch {
    return;
  }
  if (!c || typeof c.type !== 'string') return;
  switch (c.type) {
    case 'ready':
      state('live', 'Live');
      term.focus();
      break;
    case 'status':
      // The end comes in its own message and is said there, once.
      if (!finalState && c.state !== 'finished') note([c.state, c.message].filter(Boolean).join(': ') || 'End to end encrypted.');
      break;
    case 'end':
      if (c.message === undefined) end('ended', 'Ended', 'This task\'s terminal has ended; there is nothing to go on with.');
      else end('ended', 'Ended', c.exit_code === undefined || c.exit_code === null ? `It ended: ${c.message}.` : `It ended: ${c.message}, exit code ${c.exit_code}.`);
      break;
    case 'error':
      end('failed', 'Failed', typeof c.message === 'string' ? c.message : 'The terminal failed.');
      break;
  }
}

async function start() {
  state('connecting', 'Connecting');
  try {
    const t = await api('GET', `/tasks/${id}`);
    const task = t.data.task;
    document.title = `Terminal of task ${task.id} · Ovrin`;
    $('title').textContent = `Terminal of task ${task.id}`;
    $('back').href = `/app/tasks/${task.id}`;
    $('back').textContent = `Task ${task.id}`;
  } catch (e) {
    return end('failed', 'Failed', e.message);
  }

  const viewer = await viewerKeys();
  let opened;
  try {
    const res = await fetch('/terminal/open', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ task: id, viewer_key: viewer.text }),
      cache: 'no-store',
    });
    const body = await res.json().catch(() => null);
    if (!res.ok) throw new Error(body && body.message ? body.message : `The service answered ${res.status}.`);
    opened = body.data;
    if (!opened.machine_key) throw new Error('This machine offers no terminals.');
    channel = await Channel.open(opened.browser, viewer, opened.machine_key, {
      onRecord(kind, payload) {
        if (kind === BYTES) term.write(payload);
        else if (kind === CONTROL) control(payload);
      },
      onClose(code, why) {
        if (why) end('failed', 'Failed', why);
        else end('closed', 'Closed', code === 1000 ? null : `The relay ended the connection (${code}).`);
      },
    });
  } catch (e) {
    return end('failed', 'Failed', e.message);
  }

  channel.control({ type: 'hello', cols: term.cols, rows: term.rows });
  term.onData((text) => channel.bytes(encoder.encode(text)));
  term.onBinary((text) => channel.bytes(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff)));
  term.onResize(({ cols, rows }) => {
    showSize();
    channel.control({ type: 'resize', cols, rows });
  });
  term.textarea.addEventListener('focus', () => channel.control({ type: 'focus', focused: true }));
  term.textarea.addEventListener('blur', () => channel.control({ type: 'focus', focused: false }));
}

let fitting = false;
window.addEventListener('resize', () => {
  if (fitting) return;
  fitting = true;
  requestAnimationFrame(() => {
    fitting = false;
    fit.fit();
  });
});

$('close').addEventListener('click', () => {
  if (channel) channel.close();
});
$('reopen').addEventListener('click', () => location.reload());

start();
