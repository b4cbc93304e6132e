// The extension the runner writes for every Pi run, as "ovrin-runner.js".
//
// Pi asks no permission of its own, so the extension puts each tool call to
// the runner as a confirmation (title "ovrin-runner", the message a JSON
// question {"id", "tool", "input"}) and blocks the call unless it is
// confirmed. When the run may use them, it adds the tools of the service's
// MCP server for the task, named "ovrin_" and the tool's name, over HTTP.
// Once set up it sets the status "ovrin-runner" (problems with the MCP
// server go to "ovrin-runner-notes" first); the runner sends no work before
// it has seen that, so a Pi that did not load it never starts.
#include "internal/program/pi.h"

namespace ovrin::program {

namespace {

constexpr std::string_view kExtension = R"js(// Written by Ovrin Runner for one task; it is replaced on every run.
//
// Every tool call is put to Ovrin Runner before it runs, and runs only when
// the runner (or the user, through it) allows it. With an address of Ovrin's
// MCP server for the task, its tools are added as "ovrin_<name>".

const address = process.env.OVRIN_MCP_URL || "";
const token = process.env.OVRIN_TASK_TOKEN || "";
// Nothing Pi starts (commands, servers) inherits the task's address and token.
delete process.env.OVRIN_MCP_URL;
delete process.env.OVRIN_TASK_TOKEN;

const refusal =
  "The user did not allow this. Do not try to do the same thing another way; carry on without it, or finish and say what is missing.";
const limitMs = 20000;

let session = "";
let nextId = 1;
const ours = new Set();

function isMessage(value) {
  return value !== null && typeof value === "object" && ("result" in value || "error" in value);
}

// The first message of an event stream that answers a request.
async function fromEvents(body) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffered = "";
  try {
    for (;;) {
      const { value, done } = await reader.read();
      buffered += done ? decoder.decode() + "\n" : decoder.decode(value, { stream: true });
      let end;
      while ((end = buffered.indexOf("\n")) >= 0) {
        const line = buffered.slice(0, end).replace(/\r$/, "");
        buffered = buffered.slice(end + 1);
        if (!line.startsWith("data:")) continue;
        try {
          const message = JSON.parse(line.slice(5));
          if (isMessage(message)) return message;
        } catch {
          // not a message: the next line may be
        }
      }
      if (done) return undefined;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}

// One JSON-RPC call to Ovrin's MCP server; its result, or an error.
async function call(method, params, signal) {
  const notification = method.startsWith("notifications/");
  const message = { jsonrpc: "2.0", method, params };
  if (!notification) message.id = nextId++;
  const headers = {
    Authorization: "Bearer " + token,
    "Content-Type": "application/json",
    Accept: "application/json, text/event-stream",
  };
  if (session) headers["Mcp-Session-Id"] = session;
  const answer = await fetch(address, {
    method: "POST",
    headers,
    body: JSON.stringify(message),
    redirect: "manual",
    signal: signal ?? AbortSignal.timeout(limitMs),
  });
  const id = answer.headers.get("mcp-session-id");
  if (id) session = id;
  if (answer.status < 200 || answer.status > 299) {
    answer.body?.cancel().catch(() => {});
    throw new Error("Ovrin answered " + answer.status);
  }
  if (notification) {
    answer.body?.cancel().catch(() => {});
    return undefined;
  }
  let reply;
  if ((answer.headers.get("content-type") || "").includes("text/event-stream")) {
    reply = answer.body ? await fromEvents(answer.body) : undefined;
  } else {
    try {
      reply = JSON.parse(await answer.text());
    } catch {
      reply = undefined;
    }
  }
  if (!isMessage(reply) || reply.error) {
    const text = reply?.error?.message;
    throw new Error(typeof text === "string" && text ? text : "Ovrin sent no answer");
  }
  return reply.result;
}

function texts(content) {
  return (Array.isArray(content) ? content : [])
    .filter((part) => typeof part?.text === "string")
    .map((part) => part.text)
    .join("\n");
}

function register(pi, tool) {
  if (typeof tool?.name !== "string" || !tool.name) return;
  const name = "ovrin_" + tool.name.replace(/[^A-Za-z0-9_]/g, "_");
  ours.add(name);
  pi.registerTool({
    name,
    label: tool.title || tool.name,
    description: tool.description || tool.name,
    parameters: tool.inputSchema ?? { type: "object", properties: {} },
    async execute(_callId, input, signal) {
      const result = await call("tools/call", { name: tool.name, arguments: input ?? {} }, signal);
      if (result?.isError) throw new Error(texts(result.content));
      return { content: Array.isArray(result?.content) ? result.content : [], details: {} };
    },
  });
}

async function addTools(pi) {
  session = "";
  await call("initialize", {
    protocolVersion: "2025-06-18",
    capabilities: {},
    clientInfo: { name: "ovrin-runner", version: "1" },
  });
  await call("notifications/initialized", {});
  const seen = new Set();
  let cursor;
  do {
    const page = await call("tools/list", cursor === undefined ? {} : { cursor });
    for (const tool of Array.isArray(page?.tools) ? page.tools : []) register(pi, tool);
    cursor = page?.nextCursor;
    // A server that hands out the same page again would never end the list.
    if (cursor !== undefined && cursor !== null && seen.has(cursor)) break;
    seen.add(cursor);
  } while (cursor !== undefined && cursor !== null && cursor !== "");
}

export default function (pi) {
  pi.on("session_start", async (_event, ctx) => {
    if (address) {
      try {
        await addTools(pi);
      } catch (err) {
        ctx.ui.setStatus("ovrin-runner-notes", String(err?.message || err));
      }
    }
    ctx.ui.setStatus("ovrin-runner", "asking");
  });

  pi.on("tool_call", async (event, ctx) => {
    if (ours.has(event.toolName)) return undefined;
    let allowed = false;
    if (ctx.hasUI) {
      const question = JSON.stringify({ id: event.toolCallId, tool: event.toolName, input: event.input });
      try {
        allowed = (await ctx.ui.confirm("ovrin-runner", question)) === true;
      } catch {
        allowed = false;
      }
    }
    return allowed ? undefined : { block: true, reason: refusal };
  });
}
)js";

}  // namespace

std::string_view piExtension() { return kExtension; }

}  // namespace ovrin::program
