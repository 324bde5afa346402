#include "native/thread_policy.hpp"

#include <sched.h>

namespace vantorel::native {

bool defer_on_wakeup() noexcept {
    // pid 0: the calling thread alone (Linux keeps the policy per thread).
    const int policy = sched_getscheduler(0);
    if (policy == SCHED_BATCH) return true;
    if (policy != SCHED_OTHER) return false;
    struct sched_param param {};
    return sched_setscheduler(0, SCHED_BATCH, &param) == 0;
}

}  // namespace vantorel::native
