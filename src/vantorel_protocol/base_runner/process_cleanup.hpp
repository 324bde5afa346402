// What the rest of the package needs to know of init-process mode.
#pragma once

namespace vantorel::base_runner {

// True once the runner's SIGTERM clean-up has begun to kill the process's
// descendants: from then on a child's death is the termination's doing, not
// a failure of the child. Any thread.
bool descendants_killed();

}  // namespace vantorel::base_runner
