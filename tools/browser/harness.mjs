// What the browser tests share: the development service and the runner's
// windowed application (Qt offscreen) as real processes on loopback, a
// scripted agent or the real Claude Code installed as "claude", Debian's
// chromium driven by playwright-core, and screenshots of the pages and the
// panel into the build folder. Every process a test starts is ended by it
// (SIGTERM, a grace, then SIGKILL), and its folders are removed.
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';


function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set; the browser tests run through ctest`);
  return v;
}

// playwright-core from the npm cache that scripts/setup fills.
function playwright() {
  const cache = process.env.OVRIN_NPM_CACHE || path.join(os.homedir(), '.cache', 'ovrin-npm');
  const dir = path.join(cache, 'browser');
  const require = createRequire(path.join(dir, 'package.json'));
  try {
    return require('playwright-core');
  } catch (e) {
    throw new Error(`playwright-core is not installed in ${dir}; run scripts/setup (${e.message})`);
  }
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir || '.', name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {}
  }
  return null;
}

export function chromiumPath() {
  const found = onPath('chromium') || onPath('chromium-browser');
  if (!found) throw new Error('chromium is not on the search path; run scripts/setup');
  return found;
}

export function tempDir(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

// Polls fn (sync or async) until it returns something truthy; that value.
export async function until(what, fn, limit = 20000, every = 50) {
  const end = Date.now() + limit;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// A child process in a group of its own, with its output kept (and shown
// when a test fails).
class Child {
  constructor(name, file, args, opts) {
    this.name = name;
    this.out = '';
    this.proc = spawn(file, args, { ...opts, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    for (const s of [this.proc.stdout, this.proc.stderr]) s.on('data', (d) => (this.out += d.toString()));
  }

  // Ends the process group gently: SIGTERM, up to `grace` ms, then SIGKILL.
  async stop(grace = 20000) {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    try {
      process.kill(-this.proc.pid, 'SIGTERM');
    } catch {}
    const timer = setTimeout(() => {
      try {
        process.kill(-this.proc.pid, 'SIGKILL');
      } catch {}
    }, grace);
    const r = await this.exited;
    clearTimeout(timer);
    return r;
  }
}

// A PNG of w×h pixels in one colour with a darker frame, made here so that
// the tests ship no picture files.
export function png(w, h, [r, g, b]) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = table[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0);
  header.writeUInt32BE(h, 4);
  header[8] = 8;  // bits per sample
  header[9] = 2;  // RGB
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const edge = x < 4 || y < 4 || x >= w - 4 || y >= h - 4;
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = edge ? r >> 1 : r;
      raw[o + 1] = edge ? g >> 1 : g;
      raw[o + 2] = edge ? b >> 1 : b;
    }
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Steps of the scripted agent's scripts, in Claude Code's stream-json.
export const claude = {
  session: (id) => ({ print: { type: 'system', subtype: 'init', session_id: id } }),
  text: (text) => ({ print: { type: 'assistant', message: { content: [{ type: 'text', text }] }, parent_tool_use_id: null } }),
  tool: (id, name, input) => ({ print: { type: 'assistant', message: { content: [{ type: 'tool_use', id, name, input }] } } }),
  picture: (toolUseID, bytes) => ({
    print: {
      type: 'user',
      message: { content: [{ type: 'tool_result', tool_use_id: toolUseID,
        content: [{ type: 'image', source: { type: 'base64', media_type: 'image/png', data: bytes.toString('base64') } }] }] },
    },
  }),
  result: (result) => ({ print: { type: 'result', subtype: 'success', is_error: false, result } }),
  writeFile: (p, content) => ({ write_file: { path: p, content } }),
  sleep: (ms) => ({ sleep_ms: ms }),
  stoppable: () => ({ sigint: 'exit' }),
};

// One test's world: a service, a runner (once started), a browser, and the
// folders they use.
export class Stack {
  constructor(name) {
    this.name = name;
    this.root = tempDir(`ovrin-browser-${name}-`);
    this.home = path.join(this.root, 'runner');
    this.bin = path.join(this.root, 'bin');
    this.scripts = path.join(this.root, 'scripts');
    this.userHome = path.join(this.root, 'home');
    for (const d of [this.home, this.bin, this.scripts, this.userHome]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(this.root, 'gitconfig'), '[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = t@example.com\n');
    this.children = [];
    this.shots = process.env.OVRIN_SCREENSHOTS || path.join(this.root, 'screenshots');
    fs.mkdirSync(this.shots, { recursive: true });
  }

  // The development service on a free loopback port: its address, and the
  // pages' address with this start's key (its first two lines).
  async startService({ onlineMs } = {}) {
    const env = { ...process.env };
    if (onlineMs) env.OVRIN_DEVSERVICE_ONLINE_MS = String(onlineMs);
    const svc = new Child('devservice', need('OVRIN_DEVSERVICE_EXE'), ['127.0.0.1:0'], { env });
    this.children.push(svc);
    [this.url, this.pages] = await until('the service address', () => {
      const [first, second] = svc.out.split('\n');
      if (svc.out.split('\n').length < 3 || !first.startsWith('http://') || !second.startsWith('pages: ')) return null;
      return [first.trim(), second.slice('pages: '.length).trim()];
    }, 10000, 20);
    this.key = new URL(this.pages).searchParams.get('key');
    return this.url;
  }

  // A call of the control API, with the key: its data (null for 204).
  async control(method, p, body) {
    const headers = { 'X-Ovrin-Key': this.key };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(this.url + '/_control' + p, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
    return text ? JSON.parse(text).data : null;
  }

  // An agent script: the first word of a task's prompt names it.
  script(name, steps) {
    fs.writeFileSync(path.join(this.scripts, `${name}.jsonl`), steps.map((s) => JSON.stringify(s)).join('\n') + '\n');
  }

  // Installs the scripted agent (or another program) as "claude".
  agent(program = need('OVRIN_FAKEAGENT_EXE')) {
    const link = path.join(this.bin, 'claude');
    fs.rmSync(link, { force: true });
    fs.symlinkSync(program, link);
  }

  // The four agents that scripts/setup pinned, set up against the scripted
  // model service at model in the test's home folder, as scripts/run's
  // trial does (tools/trial/setup-agents): the environment to start the
  // runner with.
  trialAgents(model) {
    const script = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'trial', 'setup-agents');
    const out = execFileSync(script, [this.userHome, model], { env: this.env(), encoding: 'utf8', timeout: 30000 });
    const env = {};
    for (const line of out.split('\n').filter(Boolean)) {
      const at = line.indexOf('=');
      env[line.slice(0, at)] = line.slice(at + 1);
    }
    return env;
  }

  // The stand-in terminal host installed as morva-core, as scripts/run makes
  // it; its server outlives the runner and is ended with the stack.
  terminalHost() {
    const core = path.join(this.bin, 'morva-core');
    fs.symlinkSync(need('OVRIN_TERMHOST_EXE'), core);
    const socket = path.join(this.home, 'terminal.sock');
    this.children.push({ name: 'morva-core', out: '', stop: async () => {
      if (fs.existsSync(socket)) execFileSync(core, ['server', 'stop'], { env: { MC_SOCKET: socket }, stdio: 'ignore', timeout: 10000 });
    } });
  }

  // Turns the runner's terminals on or off in its configuration, as the
  // panel's switch does once its warning was answered (the runner reads the
  // setting at its next cycle).
  setTerminals(on) {
    const file = path.join(this.home, 'config.json');
    const config = JSON.parse(fs.readFileSync(file, 'utf8'));
    config.terminals = on;
    fs.writeFileSync(file + '.tmp', JSON.stringify(config, null, 2) + '\n', { mode: 0o600 });
    fs.renameSync(file + '.tmp', file);
  }

  // A git repository with one commit.
  async repo(name, files = { 'README.md': '# A project\n' }) {
    const dir = path.join(this.root, name);
    fs.mkdirSync(dir, { recursive: true });
    for (const [f, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(dir, f)), { recursive: true });
      fs.writeFileSync(path.join(dir, f), content);
    }
    const git = (...args) => new Promise((resolve, reject) => {
      const p = spawn('git', args, { cwd: dir, env: this.env(), stdio: 'ignore' });
      p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`git ${args.join(' ')} failed`))));
    });
    await git('init', '-q');
    await git('add', '-A');
    await git('commit', '-qm', 'first');
    return dir;
  }

  env(extra = {}) {
    const env = { ...process.env };
    for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'OVRIN_SERVER', 'ANTHROPIC_API_KEY', 'FAKEAGENT_SCRIPT']) delete env[k];
    return {
      ...env,
      HOME: this.userHome,
      PATH: `${this.bin}:/usr/local/bin:/usr/bin:/bin`,
      SHELL: '',
      GIT_CONFIG_NOSYSTEM: '1',
      GIT_CONFIG_GLOBAL: path.join(this.root, 'gitconfig'),
      FAKEAGENT_SCRIPTS: this.scripts,
      OVRIN_APPROVE_POLL_MS: '100',
      ...extra,
    };
  }

  // The runner's windowed application on Qt's offscreen platform, as a user
  // starts it (a display is named, so it shows its window; offscreen Qt never
  // connects to it), with short intervals. Its panel is read and pressed
  // through the probe (panel() and press()), and what it opens in a browser
  // is handed to the test (opened()). Folders ({name: path}) are allowed
  // before it starts; env adds to its environment; terminals allows them.
  startRunner(folders = {}, env = {}, { terminals = false } = {}) {
    const config = { server: this.url, token: '', name: '', account: '',
      folders: Object.entries(folders).map(([name, p]) => ({ name, path: fs.realpathSync(p) })), terminals };
    fs.writeFileSync(path.join(this.home, 'config.json'), JSON.stringify(config, null, 2) + '\n', { mode: 0o600 });
    this.probe = path.join(this.root, 'probe');
    this.openedFile = path.join(this.root, 'opened');
    const runtime = path.join(this.root, 'runtime');
    for (const d of [this.probe, runtime]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    const opener = path.join(this.root, 'opener');
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.openedFile}'\n`, { mode: 0o700 });
    this.commands = 0;
    this.runner = new Child('runner', need('OVRIN_RUNNER_EXE'), [], {
      env: this.env({
        OVRIN_RUNNER_HOME: this.home,
        OVRIN_SERVER: this.url,
        DISPLAY: ':0',
        QT_QPA_PLATFORM: 'offscreen',
        XDG_RUNTIME_DIR: runtime,
        OVRIN_UI_PROBE: this.probe,
        OVRIN_OPENER: opener,
        OVRIN_TIMINGS: 'supervise=100ms watch=200ms pairing=100ms cycle=200ms backoff=100ms report=200ms approvals=100ms',
        ...env,
      }),
    });
    this.children.push(this.runner);
    return this.runner;
  }

  // What the panel shows now (see the probe in the application).
  panel() {
    return JSON.parse(fs.readFileSync(path.join(this.probe, 'panel.json'), 'utf8'));
  }

  // The panel once pred holds for it.
  untilPanel(what, pred, limit = 20000) {
    return until(`the panel to ${what}`, () => {
      const state = this.panel();
      return pred(state) ? state : null;
    }, limit);
  }

  // A probe command; the panel after it.
  async panelDo(command) {
    await this.untilPanel('be shown', (p) => p.window.visible);
    const n = ++this.commands;
    // Non-blocking: with no application reading, this fails rather than hangs.
    const fd = fs.openSync(path.join(this.probe, 'input'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    try {
      fs.writeSync(fd, command + '\n');
    } finally {
      fs.closeSync(fd);
    }
    const state = await this.untilPanel(`take "${command}"`, (p) => p.handled >= n, 10000);
    if (!state.last.ok) throw new Error(`the panel could not ${command}: ${state.last.error}`);
    return state;
  }

  // Clicks the panel's visible button with this text or label.
  press(label) {
    return this.panelDo(`press ${label}`);
  }

  // A picture of the panel, into the screenshots.
  async panelShot(name) {
    await this.panelDo(`shoot ${name}`);
    fs.copyFileSync(path.join(this.probe, `${name}.png`), path.join(this.shots, `panel-${name}.png`));
  }

  // The addresses the application opened in a browser, in order.
  opened() {
    try {
      return fs.readFileSync(this.openedFile, 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  // The pairing the runner started, once the service has it.
  async pendingPairing() {
    return until('the runner to ask for a pairing', async () => {
      const list = await this.control('GET', '/pairings');
      return list.find((p) => p.state === 'waiting');
    });
  }

  // The paired machine, once its runner has described it.
  async describedMachine() {
    return until('the runner to describe its machine', async () => {
      const list = await this.control('GET', '/machines');
      return list.find((m) => !m.revoked && m.description);
    }, 30000);
  }

  // Starts the application, presses Connect on its panel and confirms the
  // pairing through the control API.
  async pairedRunner(folders, env, options) {
    this.startRunner(folders, env, options);
    await this.untilPanel('offer Connect', (p) => p.window.buttons.includes('Connect'));
    await this.press('Connect');
    const p = await this.pendingPairing();
    await this.control('POST', '/pairings/confirm', { user_code: p.user_code });
    await this.untilPanel('show the machine connected', (s) => s.panel.account !== '' && s.panel.online, 30000);
    return this.describedMachine();
  }

  async outcome(id, limit = 40000) {
    return until(`the outcome of task ${id}`, async () => (await this.control('GET', `/tasks/${id}`)).outcome, limit);
  }

  async browser() {
    const { chromium } = playwright();
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    this.profile = tempDir('ovrin-browser-profile-');
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: chromiumPath(), headless: true, args, viewport: { width: 1200, height: 900 },
    });
    this.context.setDefaultTimeout(20000);
    const page = this.context.pages()[0] || (await this.context.newPage());
    // As a user does: the address with the key first, which the browser
    // keeps in a cookie for the other pages.
    await page.goto(this.pages);
    this.pageErrors = [];
    page.on('pageerror', (e) => this.pageErrors.push(e.message));
    // An answer outside 200-299 that a page expects (a code nobody waits
    // with) is logged by the browser too; a script or style that does not
    // load breaks the page, and the test, by itself.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) this.pageErrors.push(m.text());
    });
    return page;
  }

  // The whole page, or its first `height` pixels when it is longer.
  async shot(page, name, height = 3000) {
    const tall = await page.evaluate(() => document.documentElement.scrollHeight);
    const width = page.viewportSize().width;
    await page.screenshot({ path: path.join(this.shots, `${name}.png`), fullPage: true,
      clip: { x: 0, y: 0, width, height: Math.min(tall, height) } });
  }

  // What the processes said, for a failed test's message.
  output() {
    return this.children.map((c) => `--- ${c.name}\n${c.out.slice(-6000)}`).join('\n');
  }

  async close() {
    if (this.context) await this.context.close().catch(() => {});
    // The runner first, so that it delivers its tasks while the service is still there.
    for (const c of [...this.children].reverse()) await c.stop();
    for (const d of [this.root, this.profile]) if (d) fs.rmSync(d, { recursive: true, force: true });
  }
}

// Runs body with a fresh stack and always closes it. A failure carries the
// processes' output; errors the page itself reported fail the test too.
export async function withStack(name, body) {
  const stack = new Stack(name);
  try {
    await body(stack);
    if (stack.pageErrors && stack.pageErrors.length) throw new Error('the page reported errors:\n' + stack.pageErrors.join('\n'));
  } catch (e) {
    e.message += '\n' + stack.output();
    throw e;
  } finally {
    await stack.close();
  }
}

// Claude Code as scripts/setup installs it; nothing when it is missing and
// the test command does not require it.
export function claudeCode() {
  return pinnedAgent('claude');
}

// Where scripts/setup installs the agents: under the account's home folder
// as the system knows it, whatever HOME says.
export function agentsHome() {
  return process.env.OVRIN_AGENTS_HOME || path.join(os.userInfo().homedir, '.cache', 'ovrin-agents');
}

// An agent as scripts/setup installs it; nothing when it is missing and the
// test command does not require it.
export function pinnedAgent(name) {
  const home = agentsHome();
  const bin = path.join(home, 'node_modules', '.bin', name);
  if (fs.existsSync(bin)) return bin;
  if (process.env.OVRIN_REQUIRE_AGENTS) throw new Error(`${name} is not installed at ${bin}; run scripts/setup`);
  return null;
}

// The scripted model service on a free loopback port: its address.
export async function modelService(stack) {
  const model = new Child('modelapi', need('OVRIN_MODELAPI_EXE'), [], {});
  stack.children.push(model);
  return until('the model service address', () => {
    const m = model.out.match(/^listening on (\S+)\n/);
    return m ? m[1] : null;
  }, 10000, 20);
}
