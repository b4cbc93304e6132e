#!/usr/bin/env node
// A stand-in for Claude Code in print mode that asks one permission question
// the way Claude Code does: it starts the "runner" server of the MCP
// configuration it was given (the runner's approve-mcp role), calls its
// "approve" tool for a Bash command, and reports the answer as its result.
// "auth status" prints a logged-in account, as the runner's login check wants.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';

const args = process.argv.slice(2);
const say = (v) => process.stdout.write(JSON.stringify(v) + '\n');

if (args[0] === 'auth' && args[1] === 'status') {
  say({ loggedIn: true, authMethod: 'claude.ai', apiProvider: 'firstParty', subscriptionType: 'max' });
  process.exit(0);
}

const configPath = args[args.indexOf('--mcp-config') + 1];
const runner = JSON.parse(fs.readFileSync(configPath, 'utf8')).mcpServers.runner;
const input = { command: 'rm -rf build && make' };

// The prompt comes on standard input; it is read to its end first.
process.stdin.resume();
process.stdin.on('data', () => {});
process.stdin.on('end', () => main().catch((e) => {
  process.stderr.write(`agent_asking: ${e.stack}\n`);
  process.exit(1);
}));

async function main() {
  say({ type: 'system', subtype: 'init', session_id: 'sess-asking' });
  say({ type: 'assistant', message: { content: [{ type: 'tool_use', id: 'toolu_ask1', name: 'Bash', input }] } });

  const server = spawn(runner.command, runner.args, { env: { ...process.env, ...runner.env }, stdio: ['pipe', 'pipe', 'inherit'] });
  const stop = () => {
    server.stdin.end();
    server.on('exit', () => process.exit(130));
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);

  const waiting = new Map();
  readline.createInterface({ input: server.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    const resolve = waiting.get(msg.id);
    if (resolve) {
      waiting.delete(msg.id);
      resolve(msg);
    }
  });
  const call = (id, method, params) => new Promise((resolve) => {
    waiting.set(id, resolve);
    server.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  });

  await call(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'claude-code', version: '2' } });
  server.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
  const answer = await call(2, 'tools/call', { name: 'approve', arguments: { tool_name: 'Bash', input, tool_use_id: 'toolu_ask1' } });
  const decision = JSON.parse(answer.result.content[0].text);
  const allowed = decision.behavior === 'allow';
  say({ type: 'assistant', message: { content: [{ type: 'text', text: allowed ? 'The command was allowed; it ran.' : `Not allowed: ${decision.message}` }] } });
  say({ type: 'result', subtype: 'success', is_error: false, result: allowed ? 'Allowed and done.' : 'Denied, so nothing was run.' });
  server.stdin.end();
  server.on('exit', () => process.exit(0));
}
