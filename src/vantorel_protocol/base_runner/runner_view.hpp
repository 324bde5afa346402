// The runner instance as the other files of base_runner see it.
//
// runner.cpp sets the runner's attributes and owns their names: every other
// file reads and writes them through this view, so a name is spelt once and
// a code browser leads from a use to the attribute. Each access still looks
// the attribute up on the instance when it is made, since a caller, a
// subclass or a test may replace it (a logger, the stop flag, a hook).
#pragma once

#include "vantorel_protocol/py/kit.hpp"

namespace vantorel::base_runner {

class RunnerView {
public:
    explicit RunnerView(py::handle runner) : runner_(runner) {}

    py::handle object() const { return runner_; }

    // `logger`: where the runner's own log lines go.
    py::object logger() const;

    // `is_stop`, and the `_stop_event` that wakes the pauses of the work
    // loop and the control connection when the runner stops (None before
    // the constructor made it); mark_stopped raises both.
    bool is_stop() const;
    void mark_stopped() const;
    py::object stop_event() const;
    // `_stopped`, set once a stop of the runner has run to its end (the
    // runner has stopped, not only begun to); False before the constructor
    // made it.
    bool has_stopped() const;
    void mark_stop_finished() const;
    // `_stop_announced`: whether a stop has logged its line; true for the
    // first caller only, which then logs it.
    bool announce_stop() const;
    // `_replaced_sigterm_handler`: the SIGTERM handler that the constructor
    // replaced with stop (None off the main thread).
    py::object replaced_sigterm_handler() const;
    // `_owner_pid`: the process that made the runner, or started it. Only
    // there do its stops and exit hook act (not in a forked child, which has
    // none of its threads); False before the constructor set it.
    bool owned_here() const;
    void set_owner() const;

    // Work admission: `max_batch_inputs` (the chunk size and the semaphore's
    // capacity) and `input_semaphore`.
    py::object max_batch_inputs() const;
    py::object input_semaphore() const;
    py::object num_parallel_polls() const;

    // The platform connection: `stub` (None until a connection succeeded),
    // `channel`, `auth_helper` and the SDK's `base` URL.
    py::object stub() const;
    void set_connection(py::handle stub, py::handle channel) const;
    py::object auth_helper() const;
    py::object base_url() const;
    py::object stub_update_lock() const;

    // The connection-error window: `_error_lock` guards `_conn_error_count`
    // and `_last_successful_conn_time`; `max_conn_error_interval_sec` bounds it.
    py::object error_lock() const;
    py::object conn_error_count() const;
    void set_conn_error_count(py::handle count) const;
    double last_successful_conn_time() const;
    void set_last_successful_conn_time(py::handle time) const;
    py::object max_conn_error_interval_sec() const;

    // The registry of open calls, `_active_streams` under `_active_streams_lock`.
    py::object active_streams() const;
    py::object active_streams_lock() const;

    // The task table, `auto_annotation_tasks` under `auto_annotation_tasks_lock`.
    py::object tasks() const;
    py::object tasks_lock() const;

    // What identifies the runner in the messages it posts.
    py::object user_app_id() const;
    py::object runner_id() const;
    py::object runner_replica_id() const;
    py::object nodepool_id() const;
    py::object compute_cluster_id() const;

    // The poll pool (`pool`, None until more than one poll thread ran) and the
    // control-connection thread (`_control_thread`, None until started).
    py::object pool() const;
    void set_pool(py::handle pool) const;
    py::object control_thread() const;
    void set_control_thread(py::handle thread) const;

    // start() while it runs: the thread that called it (`_start_thread`) and
    // the `_start_returned` event it sets as it returns (None before the
    // first start()).
    py::object start_thread() const;
    py::object start_returned() const;
    void set_start(py::handle thread, py::handle returned) const;

    // The model hooks (the first two as bound methods, for the chunk
    // wrappers to call) and the overridable admission, read on the instance.
    py::object predict_hook() const;
    py::object generate_hook() const;
    py::object stream(py::handle request_iterator) const;
    py::object output_for_status(py::handle status) const;
    bool check_admission() const;
    py::object admission_control_backoff() const;

private:
    py::handle runner_;
};

// HealthProbeRequestHandler.is_alive, the class flag the runner raises on
// every poll pass and clears when it stops.
void set_alive(bool alive);

}  // namespace vantorel::base_runner
