// Interpreter exit: the one order in which the package lets go of its
// threads, and the one flag that says how far the exit has come.
//
// The interpreter ends a process in this order:
//   1. the threading._register_atexit hooks, last registered first: ours,
//      then the standard thread pools' own hook, which refuses new work and
//      joins their workers;
//   2. it joins the non-daemon threads (a task's worker keeps the process
//      alive until its video ends, as any non-daemon thread does);
//   3. the plain atexit hooks, last registered first;
//   4. finalisation: a daemon thread that takes the GIL from then on is ended
//      by a forced unwind, without the GIL.
// The package registers one hook in 1 and one in 3. Each runs the steps of
// its stage below in the order written, and within a step the hooks last
// added first. Step 1 stops what must end for the non-daemon threads and the
// pools' workers to end; step 3 stops the daemon threads that run C++ code
// and that no non-daemon thread needs any more, so none is left inside the
// extension when the interpreter finalises. Should an interrupt keep the
// interpreter from ever calling the hook of 1 (one that lands in its own
// exit code first), the hook of 3 runs stage 1's steps before its own.
//
// A stage runs every step to its end, whatever one of them raises. An
// Exception is reported as unraisable at once and the stage goes on. An
// interrupt (KeyboardInterrupt, SystemExit) is kept and reported once the
// stage is done, as the interpreter reports one raised in its own exit
// hooks: printed as unraisable, the exit status left as it was. A stage that
// runs on the main thread defers Ctrl-C as well: the SIGINT handler that
// Python code installed runs once the stage is done, not wherever the
// interpreter checks for signals inside a step (a runner's stop() waiting
// for its poll threads, a log handler), which would leave that step, and a
// thread inside the extension, half-stopped.
//
// A forked child inherits the hooks with the rest of its parent's memory
// (multiprocessing's workers run stage 1 as they end, and an os.fork() child
// that leaves by sys.exit runs both stages), but none of the parent's other
// threads. What the hooks stop belongs to the process that made it: its
// threads, and the locks they may have held at the fork, are not in the
// child. So each hook acts only on what its own process made (PerProcess,
// LiveSet, a runner's owner): in a child that made nothing, the hooks find
// nothing to stop.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>

namespace vantorel::py {

enum class ExitStep {
    // Stage 1, before the interpreter joins the non-daemon threads.
    stop_runners,          // each runner's stop(): its tasks, calls, poll threads and control connection
    end_activation_waits,  // a task waiting for its time-of-day window does not hold the exit
    end_drains,            // the drains of calls whose answer has gone out, and their threads
    close_reader_pools,    // their reads have ended with the calls that the runners cancelled
    // Stage 3, once the non-daemon threads have ended.
    stop_tasks,            // only a worker that the join did not wait for (an interrupted join)
    stop_refreshers,
    stop_executors,
    stop_metrics_uploaders,
    stop_watchdogs,
    stop_probe_servers,    // probes are answered for as long as possible
    // Last: the stops still running on other threads (a host's daemon
    // thread that stopped a runner) leave the extension before the
    // interpreter finalises, and none begins from then on.
    end_stops,
};

// Adds `hook` (a callable taking no arguments) to `step`; needs the GIL. What
// the hook raises is handled as the header says.
void at_exit(ExitStep step, object hook);

// This process's id (a forked child's, in a child). Any thread.
pid_t this_process();

// What the package keeps for the process as a whole (a registry of its
// threads, loops or stops), of which each process has its own: a forked
// child makes a fresh one on first use and never touches the copy of its
// parent's (never freed either), whose locks may be held by threads that
// are not in the child. Made at the first get(); GIL-guarded.
template <class T>
class PerProcess {
public:
    T &get() {
        const pid_t now = this_process();
        if (value_ == nullptr || owner_ != now) {
            value_ = new T();
            owner_ = now;
        }
        return *value_;
    }

private:
    T *value_ = nullptr;
    pid_t owner_ = 0;
};

// The live objects of one kind (held weakly: the set keeps none alive), all
// stopped at one step. At that step each object still in the set is asked to
// end, one after the other, whatever the others raise; then the threads that
// those requests hand back are joined side by side, within one kExitWait.
// Each process has its own set: a forked child starts with an empty one.
// Copies share the set. Needs the GIL.
class LiveSet {
public:
    // Asks one object to end without waiting for it, and returns the thread
    // to join for it, or None when there is none to wait for.
    using Stop = std::function<object(handle)>;

    LiveSet(ExitStep step, Stop stop);

    void add(handle member) const;
    void discard(handle member) const;

    // This process's weak set itself, for code that must not own a
    // reference to it.
    handle members() const;

private:
    struct Members;
    std::shared_ptr<PerProcess<Members>> members_;
};

// True once the interpreter has begun to exit (stage 1 has begun). Any thread.
bool exit_started();

// True once the interpreter has joined the non-daemon threads (stage 3 has
// begun). Any thread.
bool threads_joined();

// The longest that the exit waits for threads that may be inside a platform
// call or a host callback (those of one step together); what has not ended
// by then is left behind, its frames owning no references across such a call.
inline constexpr std::chrono::milliseconds kExitWait{1000};

// The time-out of a join (seconds, or None for none) as given while the
// process runs, and at most kExitWait once the exit has begun.
object exit_bounded(handle timeout);

// Joins every thread of `threads` (None entries are skipped) that is alive,
// all of them within one kExitWait: for the steps after the join, which have
// asked them to end first so that they end side by side.
void join_for_exit(const list &threads);

}  // namespace vantorel::py
