// start, stop and force_stop, and the report of running auto-annotation tasks.
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/base_runner/runner_view.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/flag.hpp"
#include "vantorel_protocol/py/forked_child.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/signals.hpp"
#include "vantorel_protocol/py/threads.hpp"
#include "vantorel_protocol/py/lock.hpp"

#include "native/heap_thresholds.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace vantorel::base_runner {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

// Logs one line inside _suppress_logging_io_error: as an exit hook, stop may
// run after the output streams have been closed.
void log_quietly(py::module_ &m, const char *message) {
    py::object guard = m.attr("_suppress_logging_io_error"_id)();
    guard.attr("__enter__"_id)();
    try {
        m.attr("logger"_id).attr("info"_id)(message);
    } catch (...) {
        py::rethrow_forced_unwind();
        guard.attr("__exit__"_id)(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__"_id)(py::none(), py::none(), py::none());
}

// Turns the logging system's reports of handler failures (the process-wide
// logging.raiseExceptions) off for its extent, and restores them however the
// block ends. Blocks of stops on several threads overlap in any order, so
// the switch is shared: the first block to enter saves it, the last to leave
// puts it back. Count and saved value change with the GIL held, and no
// Python code runs between a read and its write.
struct SuppressLoggingIOError {
    bool entered = false;
};

struct QuietLogging {
    int depth = 0;
    PyObject *saved = nullptr;  // owned while depth > 0; never freed at exit
};

QuietLogging &quiet_logging() {
    static QuietLogging state;
    return state;
}

py::str list_task_runner_item_ids(py::object self) {
    const RunnerView runner(self);
    // Asked on every poll pass: with no task at all there is nothing to lock for.
    if (py::len(runner.tasks()) == 0) return py::str("");
    return py::with_lock(runner.tasks_lock(), [&] {
        py::list ids;
        for (auto task : runner.tasks().attr("values"_id)()) {
            if (!py::bool_(task.attr("is_done"_id)())) ids.append(task.attr("item_id"_id));
        }
        if (py::len(ids) == 0) return py::str("");
        return py::str(py::str("task runner item ids: ") + py::str(", ").attr("join"_id)(ids));
    });
}

// The control connection runs C++ code on a daemon thread. Left running
// into interpreter finalisation it would be ended by a forced unwind without
// the GIL, releasing Python references on the way; so stop, which also runs
// as the exit hook, waits for it to end. Its pauses wake on the stop event.
void join_control_thread(const RunnerView &runner, py::module_ &m) {
    py::object thread = runner.control_thread();
    if (thread.is_none() || !py::bool_(thread.attr("is_alive"_id)())) return;
    if (thread.is(py::python_imports().threading_current_thread())) return;
    thread.attr("join"_id)(m.attr("_CONTROL_JOIN_TIMEOUT"_id));
}

// start() running on another thread is inside C++ frames that own Python
// references; ended by interpreter exit in there, it would crash the process.
// So stop, which also runs as the exit hook, waits until start() returned.
void wait_for_start(const RunnerView &runner) {
    py::object returned = runner.start_returned();
    if (returned.is_none() || py::truthy(returned.attr("is_set"_id)())) return;
    if (runner.start_thread().is(py::python_imports().threading_current_thread())) return;
    returned.attr("wait"_id)();
}

// What the stop asks of a task in the table beyond stop(wait), when the task
// offers it: `_begin_stop()`, the steps of its waiting stop that wait for
// nothing (it stops reading frames, its model call in progress is its last,
// and its uploads go on). The stop begins every task's stop before it waits
// for any: each worker then drains its uploads as its own model call ends,
// side by side with the others, so that neither another task's model call
// nor another task's hung upload uses up a task's drain time.
void begin_task_stop(py::handle task) {
    py::object begin = py::getattr(task, "_begin_stop", py::none());
    if (!begin.is_none()) begin();
}

// A call whose pass has ended may still be posting a finished item's
// outputs (_calls_in_flight keeps it referenced for that). While the host
// lives, the call goes on to its end. At exit, each waited stop gives the
// calls in flight the rest of one bound shared by the whole exit, and only
// then closes the channel: a call left to the interpreter's end would be
// freed there, waiting on call locks that gRPC's frozen daemon threads may
// hold.
//
// Whether every call in flight ended within the bound. Those that did not
// are cancelled and let go of here, while the interpreter still runs.
bool drain_calls_in_flight() {
    using clock = std::chrono::steady_clock;
    static std::optional<clock::time_point> deadline;  // GIL-guarded
    if (!deadline) deadline = clock::now() + py::kExitWait;
    py::object in_flight = calls_in_flight();
    py::list calls(in_flight);
    auto let_go = [&] {
        for (auto call : calls) {
            call.attr("cancel"_id)();
            in_flight.attr("discard"_id)(call);
        }
    };
    bool drained = true;
    try {
        // One after the other, each within what is left of the bound.
        for (auto call : calls) {
            auto done = std::make_shared<py::Flag>();
            // Called at once for a call that is already done.
            call.attr("add_done_callback"_id)(
                py::cpp_function([done](py::handle) { done->set(); }));
            const std::chrono::duration<double> left = *deadline - clock::now();
            if (!done->wait(left.count())) {
                drained = false;
                break;
            }
        }
    } catch (...) {
        // A signal handler's error ends the wait early; the calls still end.
        py::rethrow_forced_unwind();
        let_go();
        throw;
    }
    if (!drained) let_go();
    return drained;
}

void close_channel(py::handle self) {
    py::object channel = py::getattr(self, "channel", py::none());
    if (channel.is_none() || !py::hasattr(channel, "close")) return;
    try {
        channel.attr("close"_id)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Ends the channel at exit: closed once its calls have drained, or its calls
// cancelled and let go of when they do not drain within the bound.
void end_channel_at_exit(py::handle self) {
    // An answer given up may have left its write stuck in the transport too.
    if (drain_calls_in_flight() && !work_loop::answer_given_up()) close_channel(self);
}

void stop_runner_steps(py::module_ &m, py::handle self, bool wait);

// The steps that stop and force_stop share; `wait` tells them apart.
void stop_runner(py::handle self, bool wait) {
    py::module_ m = module();
    try {
        stop_runner_steps(m, self, wait);
    } catch (...) {
        py::rethrow_forced_unwind();
        // An interrupt that cut the exit's stop short (a host's log handler
        // may raise one) must still not leave the channel to the
        // interpreter's end, where freeing it can hang on a frozen thread.
        if (wait && py::exit_started()) {
            try {
                end_channel_at_exit(self);
            } catch (py::error_already_set &e) {
                e.discard_as_unraisable("ending a runner's channel at exit");
            }
        }
        throw;
    }
}

void stop_runner_steps(py::module_ &m, py::handle self, bool wait) {
    const RunnerView runner(self);
    runner.mark_stopped();
    set_alive(false);
    // One line per runner: the exit hook's stop after a SIGTERM's (or after
    // a Ctrl-C's force stop) is the same stop finishing, not a new one.
    if (runner.announce_stop()) log_quietly(m, wait ? "Stopping runner..." : "Force stopping runner...");
    py::with_lock(runner.tasks_lock(), [&] {
        py::list tasks(runner.tasks().attr("values"_id)());
        if (wait) {
            for (auto task : tasks) begin_task_stop(task);
        }
        for (auto task : tasks) task.attr("stop"_id)("wait"_a = wait);
    });
    py::with_lock(runner.active_streams_lock(), [&] {
        for (auto call : py::list(runner.active_streams())) {
            if (!work_loop::answer_pending(call)) call.attr("cancel"_id)();
        }
    });
    // The calls whose item has its answer: cancelled once what the hook gave
    // has gone out (the hook of a pass still running then ends too).
    work_loop::end_drains(self, wait);
    py::object pool = runner.pool();
    if (py::bool_(pool)) {
        if (wait) {
            pool.attr("shutdown"_id)("wait"_a = true);
        } else {
            pool.attr("shutdown"_id)("wait"_a = false, "cancel_futures"_a = true);
        }
    }
    if (wait) {
        m.attr("shutdown_abort_executor"_id)();
        join_control_thread(runner, m);
        wait_for_start(runner);
        // Closed only at exit: a close cancels the calls that still post
        // finished outputs, which a host that lives on would lose.
        // A post that outlives the bound is most likely stuck behind a link
        // that takes no more bytes, and gRPC's close would wait for its
        // write; so the calls are then cancelled instead of the channel
        // closed.
        if (py::exit_started()) end_channel_at_exit(self);
    }
    runner.mark_stop_finished();
}

// Stops in progress on threads other than the main one. A host's daemon
// thread (a watchdog that stops the runner) may still be inside a stop,
// with references on its stack, when the main thread leaves; ended there by
// the interpreter's finalisation it would crash the process. So the exit's
// last step waits for those stops to end, and no stop begins after it. The
// main thread, which runs the finalisation, is never counted.
class StopsElsewhere {
public:
    // With the GIL held: whether a stop may begin (and is then counted).
    bool enter() {
        std::lock_guard<std::mutex> lock(mu_);
        if (ended_) return false;
        ++count_;
        return true;
    }

    void leave() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            --count_;
        }
        cv_.notify_all();
    }

    // At exit, on the main thread. Every wait of a stop is bounded at exit
    // but its poll threads' model calls (as the exit's own stop) and the
    // host's log handlers; a bound here would trade that wait for a crash.
    // No signal check: the exit stage delivers what comes once it is done.
    void end() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            ended_ = true;
        }
        py::without_gil([this] {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return count_ == 0; });
        });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;       // guarded by mu_
    bool ended_ = false;  // guarded by mu_
};

// This process's stops: a forked child counts none of its parent's.
StopsElsewhere &stops_elsewhere() {
    static auto *stops = new py::PerProcess<StopsElsewhere>();  // never destroyed: used until the process ends
    return stops->get();
}

// Runs `body`, the steps of a stop, counted when off the main thread. The
// count drops only once `body`'s frames and what they owned are gone, with
// the GIL held until the caller is back in the interpreter.
template <class F>
void as_counted_stop(F &&body) {
    if (py::on_main_thread()) {
        body();
        return;
    }
    StopsElsewhere &stops = stops_elsewhere();
    // Past the exit's last step: the exit has stopped every runner already.
    if (!stops.enter()) return;
    try {
        body();
    } catch (...) {
        py::rethrow_forced_unwind();
        stops.leave();
        throw;
    }
    stops.leave();
}

// Stops a runner of this process for a signal. SIGTERM may interrupt the
// main thread while it holds the task table's or the call registry's lock
// (as the only poll thread); stop taking either lock there would wait for
// itself. So on the main thread the stop flags are raised at once and the
// rest of the stop is handed to a thread of its own. The thread is not a
// daemon: the process does not exit before the stop is complete.
void stop_for_signal(py::handle self, py::handle signum) {
    as_counted_stop([&] {
        if (!signum.is_none() && py::on_main_thread()) {
            const RunnerView runner(self);
            runner.mark_stopped();
            set_alive(false);
            py::start_thread("runner-stop", false,
                             [owned = py::reinterpret_borrow<py::object>(self)]() {
                                 stop_runner(owned, true);
                             });
        } else {
            stop_runner(self, true);
        }
    });
}

// BaseRunner's own stop, as its class holds it (set once the class is made).
PyObject *base_stop = nullptr;

// What a walk along a chain of SIGTERM handlers has passed. Each object is
// kept alive, so that no other object takes its address during the walk; a
// chain that comes back to one of them loops (a runner whose constructor ran
// twice replaced its own stop).
class ChainWalk {
public:
    // Whether `object` is passed for the first time.
    bool pass(const py::object &object) {
        if (!walked_.insert(object.ptr()).second) return false;
        kept_.append(object);
        return true;
    }

private:
    std::unordered_set<PyObject *> walked_;
    py::list kept_;
};

// The runner whose own stop `handler` is (not one that a subclass
// overrides: that is the host's code, to be called), or None.
py::object runner_of_stop(py::handle handler) {
    if (base_stop == nullptr || !PyMethod_Check(handler.ptr()) ||
        PyMethod_GET_FUNCTION(handler.ptr()) != base_stop) {
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(PyMethod_GET_SELF(handler.ptr()));
}

// SIGTERM reaching `self`'s stop. Each runner made on the main thread
// installed its stop over the handler it found, often the stop of a runner
// made before, so the handlers form a chain back to the host's own. The
// chain is walked here rather than by each stop calling the next: a host
// that restarted its runner hundreds of times would reach the interpreter's
// recursion limit. Every runner on it that this process owns and that has
// not stopped is stopped; the signal then goes on to the first handler that
// is no runner's own stop: the host's, called; or its disposition, which is
// acted out (ends the process for the default, leaves an ignored signal
// ignored) only when no runner on the chain was still alive, so that a
// restarted runner, or a forked child that owns none, gets what the host
// would without the runner.
void stop_on_sigterm(py::handle self, py::handle signum, py::handle frame) {
    bool any_alive = false;
    py::object runner = py::reinterpret_borrow<py::object>(self);
    py::object next;
    ChainWalk walk;
    walk.pass(runner);
    for (;;) {
        const RunnerView view(runner);
        if (view.owned_here() && !view.has_stopped()) {
            any_alive = true;
            stop_for_signal(runner, signum);
        }
        next = view.replaced_sigterm_handler();
        py::object earlier = runner_of_stop(next);
        if (earlier.is_none()) break;
        if (!walk.pass(earlier)) return;
        runner = std::move(earlier);
    }
    if (py::hand_on(next, signum, frame) || any_alive) return;
    act_as_disposition(next, signum);
}

// Run as the SIGTERM handler, stop hands the signal on to the handler it
// replaced (stop_on_sigterm), so that the host's own handler and every
// runner made before this one hear it as well. Once the runner has stopped,
// SIGTERM is handled as before the runner.
//
// In a process that does not own the runner (a forked child), it does
// nothing but hand SIGTERM on: the runner's threads are not there, and what
// a stop would touch is its parent's.
void stop(py::handle self, py::handle signum, py::handle frame) {
    if (!signum.is_none() && signum.equal(py::int_(SIGTERM))) {
        stop_on_sigterm(self, signum, frame);
        return;
    }
    if (!RunnerView(self).owned_here()) return;
    stop_for_signal(self, signum);
}

// The init-process clean-up's SIGTERM handlers, each with the handler it
// replaced: (handler, replaced) pairs, compared by identity (GIL-guarded;
// kept for the process).
py::list &clean_up_handlers() {
    static auto *handlers = new py::list();
    return *handlers;
}

// The handler that `handler` stands in front of once every SIGTERM handler
// of the package on its chain is passed: the host's own. None where that
// cannot be known (a chain that loops).
py::object host_sigterm_handler(py::object handler) {
    ChainWalk walk;
    for (;;) {
        py::object owner = runner_of_stop(handler);
        py::object next;
        if (!owner.is_none()) {
            next = RunnerView(owner).replaced_sigterm_handler();
        } else {
            for (auto pair : clean_up_handlers()) {
                if (PyTuple_GET_ITEM(pair.ptr(), 0) == handler.ptr()) {
                    next = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1));
                }
            }
            if (!next) return handler;
            owner = handler;
        }
        if (!walk.pass(owner)) return py::none();
        handler = std::move(next);
    }
}

// A forked child did not start the runner, so its SIGTERM does what the
// host's own disposition would. A Python handler standing in for that
// disposition runs only once the child's main thread is back in Python code,
// never while it waits in C code for another thread or process (a pool
// worker waiting for work gets SIGTERM on another thread, where the default
// would have ended it at once). So the child gets the host's own back at the
// fork: the default or ignore at the C level inside fork() itself, with
// SIGTERM blocked across it (a SIGTERM sent the moment the child exists stays
// pending until then, and the interpreter's own after-fork step would drop
// it), and the Python handler table after it.

// The disposition a child's SIGTERM takes inside fork(). Not a handler
// pointer: SIG_DFL is a null one.
enum class ChildSigterm { undecided, keep, by_default, ignored };
// Decided by Python's before-fork hook for the fork that follows on its
// thread, and taken by that fork's prepare handler: a fork that runs no
// Python hook (subprocess with user= or group=, a C library's fork) finds
// none, never a decision made for an earlier fork that the host's
// disposition has since outdated. Per thread: another thread's fork takes
// nothing of it.
thread_local ChildSigterm decided_for_next_fork = ChildSigterm::undecided;
thread_local ChildSigterm this_forks_child_sigterm = ChildSigterm::keep;
thread_local sigset_t mask_before_fork;

// The host's own SIGTERM handler, where the package's stand in front of it
// now; None otherwise.
py::object hosts_sigterm_behind_ours() {
    py::module_ signal = py::python_imports().signal_module;
    py::object current = signal.attr("getsignal"_id)(signal.attr("SIGTERM"_id));
    py::object host = host_sigterm_handler(current);
    // None: a handler not installed from Python, which cannot be put back.
    if (host.is_none() || host.is(current)) return py::none();
    return host;
}

ChildSigterm childs_sigterm() {
    py::module_ signal = py::python_imports().signal_module;
    py::object host = hosts_sigterm_behind_ours();
    if (host.equal(signal.attr("SIG_DFL"_id))) return ChildSigterm::by_default;
    if (host.equal(signal.attr("SIG_IGN"_id))) return ChildSigterm::ignored;
    return ChildSigterm::keep;
}

void decide_child_sigterm() { decided_for_next_fork = childs_sigterm(); }

// After the fork, in the parent: os.forkpty() runs the hooks but calls no
// fork() when it cannot open a terminal, and that decision must not wait
// for a later fork.
void drop_child_sigterm_decision() { decided_for_next_fork = ChildSigterm::undecided; }

// For a fork that ran no Python hook. With the GIL held (subprocess with
// user= forks so), the decision is made here: keeping the C level would
// turn an ignored SIGTERM behind a runner's stop into a caught one, which
// exec resets to the default. Without the GIL nothing of Python may run.
ChildSigterm decide_without_python_hooks() {
    if (!PyGILState_Check()) return ChildSigterm::keep;
    try {
        return childs_sigterm();
    } catch (py::error_already_set &) {
        return ChildSigterm::keep;  // fetched and dropped: the fork goes on as it would
    }
}

// pthread_atfork handlers: async-signal-safe calls only, but the Python
// decision that the prepare handler makes for a fork on a thread that holds
// the GIL, before the fork, as Python's own before-fork hooks do.
void block_sigterm_for_fork() {
    this_forks_child_sigterm = decided_for_next_fork == ChildSigterm::undecided
                                   ? decide_without_python_hooks()
                                   : decided_for_next_fork;
    decided_for_next_fork = ChildSigterm::undecided;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &mask_before_fork);
}

void unblock_sigterm_in_parent() { pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr); }

void give_child_the_hosts_disposition() {
    if (this_forks_child_sigterm == ChildSigterm::by_default ||
        this_forks_child_sigterm == ChildSigterm::ignored) {
        struct sigaction action {};
        action.sa_handler =
            this_forks_child_sigterm == ChildSigterm::by_default ? SIG_DFL : SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr);
}

// In the child, after the interpreter's own after-fork step: the handler
// table says what the C level does.
void give_child_the_hosts_handler() {
    py::object host = hosts_sigterm_behind_ours();
    if (host.is_none()) return;
    py::module_ signal = py::python_imports().signal_module;
    signal.attr("signal"_id)(signal.attr("SIGTERM"_id), host);
}

// Once per process, with the first runner.
void keep_fork_childrens_sigterm_the_hosts() {
    pthread_atfork(&block_sigterm_for_fork, &unblock_sigterm_in_parent,
                   &give_child_the_hosts_disposition);
    // Exceptions of these hooks are reported by the interpreter, as unraisable.
    py::python_imports().os_module.attr("register_at_fork"_id)(
        "before"_a = py::cpp_function(&decide_child_sigterm),
        "after_in_parent"_a = py::cpp_function(&drop_child_sigterm_decision),
        "after_in_child"_a = py::cpp_function(&give_child_the_hosts_handler));
}

void run_start(py::object self) {
    py::module_ m = module();
    self.attr("_run_init_process"_id)();
    if (py::bool_(m.attr("VANTOREL_CONTROL_CHANNEL_ENABLE"_id))) {
        py::object thread = py::python_imports().threading_thread(
            "target"_a = m.attr("_start_control_connection"_id), "args"_a = py::make_tuple(self),
            "name"_a = "control-connection", "daemon"_a = true);
        // Recorded before it starts: a Ctrl-C that lands in start(), which
        // waits for the new thread to run, leaves a thread that stop must join.
        RunnerView(self).set_control_thread(thread);
        thread.attr("start"_id)();
        RunnerView(self).logger().attr("info"_id)("Control connection thread started");
    } else {
        RunnerView(self).logger().attr("info"_id)(
            "Control connection thread disabled by VANTOREL_CONTROL_CHANNEL_ENABLE");
    }
    try {
        self.attr("_long_poll_loop"_id)();
    } catch (py::error_already_set &e) {
        py::rethrow_crossed(e);
    }
}

// Once stopped, start() returns only after the control connection it started
// has ended, so that a stop waiting for start() knows no thread of the runner
// is left in C++ code (a stop may have come before the thread was recorded).
void finish_start(const RunnerView &runner, py::handle returned) {
    if (runner.is_stop()) {
        py::module_ m = module();
        join_control_thread(runner, m);
    }
    returned.attr("set"_id)();
}

// The stop of a runner whose start() is ending by an error. An error of the
// stop itself is reported as unraisable, so that start()'s own comes out;
// an interrupt of it comes out instead.
void stop_after_error(py::handle self) {
    try {
        as_counted_stop([&] { stop_runner(self, true); });
    } catch (py::error_already_set &stop_error) {
        if (stop_error.matches(PyExc_KeyboardInterrupt)) throw;
        stop_error.discard_as_unraisable("stopping a runner whose start() ended by an error");
    }
}

void start(py::object self) {
    // A runner made in a parent and started in a forked child is the child's
    // (the exit hook it inherited then stops it there).
    if (!RunnerView(self).owned_here()) RunnerView(self).set_owner();
    // Each item's output buffers are freed (often on another thread) just
    // before the next item's copies need as much again; with glibc's default
    // thresholds the heap hands those pages back to the kernel in between, and
    // faulting them in afresh costs more than the copies. So, once per process
    // and unless the user set the thresholds in the environment, the host
    // process gets buffers of up to 32 MiB from its heap instead of mappings
    // of their own and keeps the free memory of its heaps while work is in
    // flight; once the process has none, a poll thread gives it back
    // (heap_thresholds.hpp).
    static const bool kept_warm [[maybe_unused]] = native::keep_heap_warm();
    const RunnerView runner(self);
    const py::PythonImports &imports = py::python_imports();
    // A stop on the main thread waits on it: not a threading.Event (py/flag.hpp).
    py::object returned = py::cast(std::make_unique<py::Flag>());
    runner.set_start(imports.threading_current_thread(), returned);
    try {
        run_start(self);
    } catch (py::error_already_set &e) {
        // Whatever error ends start(), the runner is stopped first: no poll
        // thread serves once it has returned, and the answers already given
        // go out. A keyboard interrupt keeps its documented way out.
        if (!e.matches(PyExc_KeyboardInterrupt) && runner.owned_here()) stop_after_error(self);
        finish_start(runner, returned);
        throw;
    } catch (...) {
        py::rethrow_forced_unwind();
        finish_start(runner, returned);
        throw;
    }
    finish_start(runner, returned);
}

}  // namespace

py::object task_runner_item_ids(py::handle runner) {
    return runner.attr("_task_runner_item_ids"_id)();
}

void force_stop(py::handle runner) { runner.attr("force_stop"_id)(); }

void add_lifecycle_methods(py::PyClass &cls) {
    cls.def("_task_runner_item_ids", &list_task_runner_item_ids);
    // The top of the runner's frames: a child forked inside a model hook
    // leaves start() as the hook did.
    cls.def(
        "start",
        [](py::object self) {
            if (auto left = py::run_in_runner_frames([&] { start(self); })) left->finish();
        },
        R"(start($self)
--

Serve work items from the platform until the runner stops; returns None.

Starts the control connection that delivers cancellations, then serves
with num_parallel_polls poll threads (the calling thread itself when there
is one) and returns once stop() or SIGTERM has stopped the runner. A
runner is started once and not restarted.

Ctrl-C on the main thread: with several poll threads it force-stops the
runner and ends the process with status 130. With one, start() returns
but the runner is not stopped (its control connection stays open and the
liveness probe answers 200): call stop() after start() returns.)");
    cls.def("stop", &stop, py::arg("signum") = py::none(), py::arg("frame") = py::none(),
            R"(stop($self, signum=None, frame=None)
--

Stop the runner and wait until its poll threads have ended; returns None.

Stops its auto-annotation tasks, cancels its open calls and waits for its
poll threads; start() then returns. signum and frame are ignored, so that
it serves as the SIGTERM handler (construction on the main thread installs
it) and as an exit hook. Calling it again does no harm.)");
    base_stop = py::getattr(cls.type(), "stop").release().ptr();  // kept for the process
    cls.def(
        "force_stop",
        [](py::handle self, py::handle, py::handle) {
            if (!RunnerView(self).owned_here()) return;
            as_counted_stop([&] { stop_runner(self, false); });
        },
        py::arg("signum") = py::none(), py::arg("frame") = py::none(),
        R"(force_stop($self, signum=None, frame=None)
--

Stop the runner without waiting for its poll threads; returns None.

Takes the steps of stop() without waiting for the auto-annotation tasks or
the poll threads, cancels the poll loops that have not begun and leaves the
abort pool running. signum and frame are ignored, so that it serves as a
signal handler.)");
}

void note_clean_up_handler(py::handle handler, py::handle replaced) {
    clean_up_handlers().append(py::make_tuple(handler, replaced));
}

void act_as_disposition(py::handle disposition, py::handle signum) {
    py::module_ signal = py::python_imports().signal_module;
    if (disposition.is_none() || !disposition.equal(signal.attr("SIG_DFL"_id))) return;
    // Python handlers are called on the main thread only; a direct call from
    // another thread cannot change the disposition.
    if (!py::on_main_thread()) return;
    signal.attr("signal"_id)(signum, disposition);
    std::raise(signum.cast<int>());
}

void register_exit_stop(py::handle runner) {
    static bool ends_stops = false;  // GIL-guarded
    if (!ends_stops) {
        py::at_exit(py::ExitStep::end_stops, py::cpp_function([] { stops_elsewhere().end(); }));
        keep_fork_childrens_sigterm_the_hosts();
        ends_stops = true;
    }
    // Run before the interpreter joins executor workers: a host that returns
    // without stopping the runner still gets its poll threads stopped, and so
    // still exits.
    py::at_exit(py::ExitStep::stop_runners, runner.attr("stop"_id));
}

void define_suppress_logging_io_error(py::module_ &m) {
    py::class_once<SuppressLoggingIOError>(
        m, "_SuppressLoggingIOError", [](py::class_<SuppressLoggingIOError> &cls) {
            cls.def(py::init<>())
                .def("__enter__",
                     [](SuppressLoggingIOError &self) {
                         if (self.entered) return;
                         py::module_ logging = py::python_imports().logging_module;
                         QuietLogging &quiet = quiet_logging();
                         if (quiet.depth == 0) {
                             quiet.saved = logging.attr("raiseExceptions"_id).ptr();
                             Py_INCREF(quiet.saved);
                             logging.attr("raiseExceptions"_id) = false;
                         }
                         ++quiet.depth;
                         self.entered = true;
                     })
                .def("__exit__", [](SuppressLoggingIOError &self, py::args) {
                    if (!self.entered) return false;
                    self.entered = false;
                    QuietLogging &quiet = quiet_logging();
                    if (--quiet.depth == 0) {
                        auto saved = py::reinterpret_steal<py::object>(quiet.saved);
                        quiet.saved = nullptr;
                        py::python_imports().logging_module.attr("raiseExceptions"_id) = saved;
                    }
                    return false;
                });
        });
    m.attr("_suppress_logging_io_error"_id) = m.attr("_SuppressLoggingIOError"_id);
    py::delattr(m, "_SuppressLoggingIOError");
}

}  // namespace vantorel::base_runner
