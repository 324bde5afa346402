#include "vantorel_protocol/py/exit.hpp"

#include "vantorel_protocol/py/names.hpp"

#include <algorithm>
#include <atomic>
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
        case ExitStep::close_reader_pools: return "closing reader pools at exit";
        case ExitStep::stop_tasks: return "stopping an auto-annotation task at exit";
        case ExitStep::stop_refreshers: return "stopping a concept-filter refresher at exit";
        case ExitStep::stop_executors: return "shutting down an executor at exit";
        case ExitStep::stop_metrics_uploaders: return "stopping a metrics uploader at exit";
        case ExitStep::stop_watchdogs: return "stopping a watchdog at exit";
        case ExitStep::stop_probe_servers: return "stopping a probe server at exit";
    }
    return "exit";
}

// Runs the steps from `first` to `last`, each one's hooks last added first.
void run_steps(ExitStep first, ExitStep last) {
    for (auto step = static_cast<int>(first); step <= static_cast<int>(last); ++step) {
        std::vector<object> calls;
        for (const Hook &hook : hooks()) {
            if (static_cast<int>(hook.step) == step) calls.push_back(hook.call);
        }
        std::reverse(calls.begin(), calls.end());
        for (const object &call : calls) {
            try {
                call();
            } catch (error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                // The other hooks, and the rest of the exit, still run.
                e.discard_as_unraisable(describe(static_cast<ExitStep>(step)));
            }
        }
    }
}

void install_stage_hooks() {
    // Imported first, so that the pools' own hook is registered before ours
    // and runs after it: the runners' poll pools must have been stopped
    // before it joins their workers.
    module_::import("concurrent.futures.thread");
    module_::import("threading").attr("_register_atexit")(cpp_function([] {
        stage = Stage::before_join;
        run_steps(ExitStep::stop_runners, ExitStep::close_reader_pools);
    }));
    module_::import("atexit").attr("register")(cpp_function([] {
        stage = Stage::after_join;
        run_steps(ExitStep::stop_tasks, ExitStep::stop_probe_servers);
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
