#include "internal/approve/approve.h"

namespace ovrin::approve {

base::Result<void> Main(const base::Context&) { return base::Fail("approve-mcp is not built yet"); }

}  // namespace ovrin::approve
