// The permission prompt bridge: Ask puts an agent's permission question to the
// user through the service and waits for the answer; Main/Serve are the
// `approve-mcp` role, a Model Context Protocol server on standard input and
// output that Claude Code calls as its permission prompt tool.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ovrin::approve {

// The `approve-mcp` role: serves MCP on standard input and output for the
// service and task token named by OVRIN_SERVER and OVRIN_TASK_TOKEN.
base::Result<void> Main(const base::Context& ctx);

}  // namespace ovrin::approve
