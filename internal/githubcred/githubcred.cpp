/*
 * Supplies a Main that ignores its arguments and reports success.
 */
#include "internal/githubcred/githubcred.h"

namespace ovrin::githubcred {

base::Result<void> Main(const base::Context&, const std::vector<std::string>&) { return base::Ok(); }

}  // namespace ovrin::githubcred
