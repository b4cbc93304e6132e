// The stop cause: the distinguished error with which the reporter cancels a
// task's context when the service asks for the task to stop (a stop answer to
// a progress send, or 401/404). Task execution recognises it by identity:
//
//   if (ctx.Cause() && base::Is(*ctx.Cause(), runner::StopCause())) status = "cancelled";
#pragma once

#include "internal/base/error.h"

namespace ovrin::runner {

// "stopped by the user"; one value for the whole process (copies share its identity).
inline const base::Error& StopCause() {
  static const base::Error cause("stopped by the user");
  return cause;
}

}  // namespace ovrin::runner
