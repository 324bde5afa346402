// Scheduling policy of the package's own helper threads.
#pragma once

namespace vantorel::native {

// Keeps the calling thread, when it runs under the default policy, from
// preempting the running thread of its CPU each time it is woken
// (SCHED_BATCH; its nice value stays). Meant for a thread that, once woken,
// can only wait for a lock that its waker still holds: preempting the waker
// would cost two context switches and gain nothing. A thread under any other
// policy (a host that chose a real-time or idle one) is left as it is.
// Returns whether the thread now runs under SCHED_BATCH.
bool defer_on_wakeup() noexcept;

}  // namespace vantorel::native
