// What every page shares: calls to the control API, building elements with
// outside text set only as text, and small formatting helpers.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Calls the control API. Resolves to {status, data, version}; data is null
// for 204. Rejects with an ApiError carrying the service's message.
export async function api(method, path, body) {
  const init = { method, headers: { Accept: 'application/json' }, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch('/_control' + path, init);
  } catch (e) {
    throw new ApiError(0, 'The development service cannot be reached.');
  }
  const version = res.headers.get('X-Version');
  if (res.status === 204) return { status: 204, data: null, version };
  let parsed = null;
  try {
    parsed = await res.json();
  } catch (e) {
    parsed = null;
  }
  if (!res.ok) {
    const message = parsed && typeof parsed.message === 'string' && parsed.message ? parsed.message : `The service answered ${res.status}.`;
    throw new ApiError(res.status, message);
  }
  return { status: res.status, data: parsed ? parsed.data : null, version };
}

// Control characters would be invisible (or reorder the text around them):
// show each as its visible picture instead.
const CONTROL = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
export function visible(text) {
  return String(text).replace(CONTROL, (c) => {
    const code = c.codePointAt(0);
    if (code < 0x20) return String.fromCodePoint(0x2400 + code);
    if (code === 0x7f) return '\u2421';
    return `\u27e8U+${code.toString(16).toUpperCase().padStart(4, '0')}\u27e9`;
  });
}

// el('a', {class: 'x', href: '/y'}, 'text', child…): an element whose text
// children are text nodes (never markup). Attributes named on… are refused.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) throw new Error('event handlers are added with addEventListener');
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = visible(value);
    else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, String(value));
  }
  append(node, ...children);
  return node;
}

export function append(node, ...children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(visible(child)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.firstChild.remove();
  return node;
}

export function $(id) {
  return document.getElementById(id);
}

// "3 s ago", "5 min ago", "2 h ago", or the date.
export function ago(iso) {
  if (!iso) return 'never';
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return iso;
  const s = Math.max(0, Math.round((Date.now() - then) / 1000));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return new Date(then).toLocaleString();
}

export function bytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

const STATUS_TEXT = {
  queued: 'Queued',
  running: 'Running',
  stopping: 'Stopping\u2026',
  succeeded: 'Succeeded',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

export function statusBadge(status) {
  return el('span', { class: `badge status-${STATUS_TEXT[status] ? status : 'other'}` }, STATUS_TEXT[status] || status);
}

export function finished(status) {
  return status === 'succeeded' || status === 'failed' || status === 'cancelled';
}

// The first line of a text, cut to about n characters.
export function firstLine(text, n = 120) {
  const line = String(text).trim().split('\n')[0];
  return line.length > n ? line.slice(0, n - 1) + '\u2026' : line;
}

// Runs fn now and then every `ms` after it has finished, until the page
// goes or fn returns false (there is nothing more to ask); a failure shows
// on the connection line and is tried again.
export function every(ms, fn) {
  const tick = async () => {
    let more = true;
    try {
      more = (await fn()) !== false;
      connection(true);
    } catch (e) {
      connection(false, e);
    }
    if (more) setTimeout(tick, ms);
  };
  tick();
}

// "45 s", "3 min 20 s", "2 h 5 min".
export function duration(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

// What a permission question asks, as Ovrin Runner's panel says it.
const TOOL_PHRASES = {
  Bash: 'Run a command',
  Edit: 'Change a file',
  Read: 'Read a file outside its folder',
  Write: 'Write a file',
  WebFetch: 'Open a web page',
  WebSearch: 'Search the web',
};
export function toolPhrase(tool) {
  return Object.hasOwn(TOOL_PHRASES, tool) ? TOOL_PHRASES[tool] : `Use ${tool}`;
}

// A question's input, readable: the command, file, address or search it is
// about (`main`), the agent's reason for it (`description`), and the other
// fields, one "key: value" a line (`rest`). Input that is no JSON object is
// its own `main`.
const MAIN_KEYS = ['command', 'cmd', 'file_path', 'filePath', 'path', 'url', 'query', 'pattern'];
const WHY_KEYS = ['description', 'reason', 'justification'];
export function questionParts(input) {
  let obj = null;
  try {
    obj = JSON.parse(input);
  } catch {}
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return { main: String(input), description: '', rest: '' };
  const text = (v) => (typeof v === 'string' ? v : Array.isArray(v) && v.every((x) => typeof x === 'string') ? v.join(' ') : JSON.stringify(v));
  const mainKey = MAIN_KEYS.find((k) => Object.hasOwn(obj, k));
  const whyKey = WHY_KEYS.find((k) => typeof obj[k] === 'string');
  const rest = Object.keys(obj).sort().filter((k) => k !== mainKey && k !== whyKey).map((k) => `${k}: ${text(obj[k])}`);
  return { main: mainKey ? text(obj[mainKey]) : '', description: whyKey ? obj[whyKey] : '', rest: rest.join('\n') };
}

// Where a machine stands (the service's "state"), in a few words.
export function machineStateText(m) {
  switch (m.state) {
    case 'online': return 'online';
    case 'busy': return `busy: working on ${m.in_progress} tasks, as many as it takes at once`;
    case 'paused': return 'paused: it takes no new task until it is resumed in its panel';
    case 'offline': return `not taking tasks: paused, or Ovrin Runner is not running there (last heard from ${ago(m.last_seen)})`;
    case 'revoked': return 'disconnected';
    default: return 'not seen yet';
  }
}

function connection(ok, error) {
  const line = $('connection');
  if (!line) return;
  line.hidden = ok;
  if (!ok) line.textContent = visible(error && error.message ? error.message : 'The development service cannot be reached.');
}

// Shows an error (or clears it) on a page's message line.
export function say(node, error) {
  node.hidden = !error;
  node.textContent = error ? visible(error.message || String(error)) : '';
}
