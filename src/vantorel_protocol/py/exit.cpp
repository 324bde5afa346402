#include "vantorel_protocol/py/exit.hpp"

#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vantorel::py {

namespace {

// Where the exit stands: the stages 1 and 3 of exit.hpp have begun or not.
enum class Stage { running, before_join, after_join };

std::atomic<Stage> stage{Stage::running};

struct Hook {
    ExitStep step;
    object call;
};

// Never destroyed: the hooks run while the interpreter goes down, and a
// static destructor would drop their references after it is gone.
std::vector<Hook> &hooks() {  // GIL-guarded
    static auto *registered = new std::vector<Hook>();
    return *registered;
}

const char *describe(ExitStep step) {
    switch (step) {
        case ExitStep::stop_runners: return "stopping a runner at exit";
        case ExitStep::end_activation_waits: return "ending an activation wait at exit";
        case ExitStep::end_drains: return "ending the drains of unread requests at exit";
        case ExitStep::close_reader_pools: return "closing reader pools at exit";
        case ExitStep::stop_tasks: return "stopping an auto-annotation task at exit";
        case ExitStep::stop_refreshers: return "stopping a concept-filter refresher at exit";
        case ExitStep::stop_executors: return "shutting down an executor at exit";
        case ExitStep::stop_metrics_uploaders: return "stopping a metrics uploader at exit";
        case ExitStep::stop_watchdogs: return "stopping a watchdog at exit";
        case ExitStep::stop_probe_servers: return "stopping a probe server at exit";
        case ExitStep::end_stops: return "ending the stops of runners at exit";
    }
    return "exit";
}

// The stage being run: its step, and the first interrupt raised in it, kept
// for the report at its end. Stages run one after the other on one thread.
struct Running {
    ExitStep step = ExitStep::stop_runners;
    std::optional<error_already_set> interrupt;
    ExitStep interrupted_step = ExitStep::stop_runners;
};

Running &running() {  // GIL-guarded; never destroyed (see hooks)
    static auto *current = new Running();
    return *current;
}

// Runs `f`: an Exception it raises is reported at once, an interrupt kept.
template <class F>
void run_guarded(F &&f) {
    Running &now = running();
    try {
        std::forward<F>(f)();
    } catch (error_already_set &e) {
        if (e.matches(PyExc_Exception)) {
            e.discard_as_unraisable(describe(now.step));
        } else if (!now.interrupt) {
            now.interrupt = std::move(e);
            now.interrupted_step = now.step;
        }
    } catch (const std::exception &) {
        restore_current_exception();
        error_already_set().discard_as_unraisable(describe(now.step));
    }
}

// Ctrl-C held back for one stage on the main thread: the SIGINT handler of
// the Python code is replaced by one that only notes the signal, and runs
// once (with the frame the last signal interrupted) when the stage is done.
class DeferredInterrupt {
public:
    // Should the swap fail, the stage runs without it.
    DeferredInterrupt() {
        if (on_main_thread()) run_guarded([this] { hold_back(); });
    }

    DeferredInterrupt(const DeferredInterrupt &) = delete;
    DeferredInterrupt &operator=(const DeferredInterrupt &) = delete;

    // Puts the handler back (unless a step installed another meanwhile) and
    // runs it for a Ctrl-C that came during the stage.
    void deliver() {
        if (!handler_) return;
        run_guarded([this] {
            object signal = python_imports().signal_module;
            if (signal.attr("getsignal")(SIGINT).is(recorder_)) {
                signal.attr("signal")(SIGINT, handler_);
            }
        });
        if (!noted_->step) return;
        running().step = *noted_->step;
        run_guarded([this] { handler_(static_cast<int>(SIGINT), noted_->frame); });
    }

private:
    void hold_back() {
        object signal = python_imports().signal_module;
        object handler = signal.attr("getsignal")(SIGINT);
        if (!PyCallable_Check(handler.ptr())) return;  // SIG_DFL, SIG_IGN or not set by Python
        // Shared with the note: whoever holds on to it after the stage
        // (anything may have read the handler meanwhile) holds its state too.
        auto noted = noted_;
        object recorder = cpp_function(
            [noted](handle, object frame) {
                noted->frame = std::move(frame);
                noted->step = running().step;
            },
            arg("signum"), arg("frame"));
        signal.attr("signal")(SIGINT, recorder);
        handler_ = std::move(handler);
        recorder_ = std::move(recorder);
    }

    struct Noted {
        std::optional<ExitStep> step;  // that of the last Ctrl-C, if one came
        object frame = none();
    };

    object handler_;
    object recorder_;
    std::shared_ptr<Noted> noted_ = std::make_shared<Noted>();
};

// Runs the steps from `first` to `last`, each one's hooks last added first,
// every one of them to its end; then reports the interrupt kept, if any.
void run_stage(ExitStep first, ExitStep last) {
    running() = Running{};
    running().step = first;
    DeferredInterrupt deferred;
    for (auto step = static_cast<int>(first); step <= static_cast<int>(last); ++step) {
        running().step = static_cast<ExitStep>(step);
        std::vector<object> calls;
        for (const Hook &hook : hooks()) {
            if (static_cast<int>(hook.step) == step) calls.push_back(hook.call);
        }
        std::reverse(calls.begin(), calls.end());
        for (const object &call : calls) run_guarded([&] { call(); });
    }
    deferred.deliver();
    Running &done = running();
    if (done.interrupt) done.interrupt->discard_as_unraisable(describe(done.interrupted_step));
    done = Running{};
}

void run_stage_one() {
    stage = Stage::before_join;
    run_stage(ExitStep::stop_runners, ExitStep::close_reader_pools);
}

void install_stage_hooks() {
    // Imported first, so that the pools' own hook is registered before ours
    // and runs after it: the runners' poll pools must have been stopped
    // before it joins their workers.
    module_::import("concurrent.futures.thread");
    module_::import("threading").attr("_register_atexit")(cpp_function(&run_stage_one));
    module_::import("atexit").attr("register")(cpp_function([] {
        if (stage.load() == Stage::running) run_stage_one();
        stage = Stage::after_join;
        run_stage(ExitStep::stop_tasks, ExitStep::end_stops);
    }));
}

}  // namespace

void at_exit(ExitStep step, object hook) {
    static bool installed = false;  // GIL-guarded
    if (!installed) {
        install_stage_hooks();
        installed = true;
    }
    hooks().push_back(Hook{step, std::move(hook)});
}

namespace {

// This process's id, as the last fork left it. getpid() is a system call
// (over a microsecond on a virtual machine), and the work loop asks per item
// and per model call.
std::atomic<pid_t> known_pid{0};

void note_new_process() { known_pid.store(getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t this_process() {
    pid_t pid = known_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    // A fork before the handler is in place leaves 0 behind, and a new look.
    static const bool noted_at_fork [[maybe_unused]] =
        pthread_atfork(nullptr, nullptr, &note_new_process) == 0;
    pid = getpid();
    known_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

struct LiveSet::Members {
    object set = python_imports().weakref_weak_set();
};

LiveSet::LiveSet(ExitStep step, Stop stop)
    : members_(std::make_shared<PerProcess<Members>>()) {
    at_exit(step, cpp_function([members = members_, stop = std::move(stop)] {
        list threads;
        for (handle member : list(members->get().set)) {
            run_guarded([&] {
                object thread = stop(member);
                if (!thread.is_none()) threads.append(thread);
            });
        }
        run_guarded([&] { join_for_exit(threads); });
    }));
}

void LiveSet::add(handle member) const { members_->get().set.attr("add")(member); }

void LiveSet::discard(handle member) const { members_->get().set.attr("discard")(member); }

handle LiveSet::members() const { return members_->get().set; }

bool exit_started() { return stage.load() != Stage::running; }

bool threads_joined() { return stage.load() == Stage::after_join; }

object exit_bounded(handle timeout) {
    const double limit = std::chrono::duration<double>(kExitWait).count();
    if (!exit_started() || (!timeout.is_none() && timeout.cast<double>() <= limit)) {
        return reinterpret_borrow<object>(timeout);
    }
    return float_(limit);
}

void join_for_exit(const list &threads) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + kExitWait;
    for (handle thread : threads) {
        if (thread.is_none() || !truthy(thread.attr("is_alive")())) continue;
        const std::chrono::duration<double> left = deadline - clock::now();
        thread.attr("join")(std::max(left.count(), 0.0));
    }
}

}  // namespace vantorel::py
