// The control connection: a call that carries no work, on which the platform
// sends the cancellations of work items. Runs on the daemon thread
// "control-connection" until the runner stops.
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/base_runner/runner_view.hpp"
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"

namespace vantorel::base_runner {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

// A pause between attempts; the runner's stop cuts it short.
void pause(py::module_ &m, const RunnerView &runner, const char *setting) {
    runner.stop_event().attr("wait"_id)(m.attr(setting));
}

// A response cancels an item when it holds exactly one, whose status says so.
py::object cancelled_item(py::module_ &m, py::handle response) {
    py::object items = response.attr("runner_items"_id);
    if (py::len(items) != 1) return py::none();
    py::object item = items[py::int_(0)];
    if (!item.attr("processing_info"_id).attr("status"_id).attr("code"_id).equal(
            m.attr("status_code_pb2"_id).attr("RUNNER_ITEM_CANCELLED"_id))) {
        return py::none();
    }
    return item;
}

struct Settings {
    py::object runner_id, replica_id, user_app_id, nodepool_id, compute_cluster_id, auth_helper;
    py::str control_runner_id;
};

// One attempt: open the call, listen until the platform ends it. Errors go
// to the caller once the call is unregistered and its request side closed.
void listen_once(py::module_ &m, py::object runner, const Settings &s, py::object stub) {
    py::object queue = work_loop::new_queue();
    py::object end_of_queue = m.attr("END_OF_QUEUE"_id);
    py::object call = py::none();
    try {
        py::object status = m.attr("status_pb2"_id).attr("Status"_id)(
            "code"_a = m.attr("status_code_pb2"_id).attr("RUNNER_STREAM_START"_id),
            "description"_a = "Control connection");
        queue.attr("put"_id)(m.attr("service_pb2"_id).attr("PostRunnerItemOutputsRequest"_id)(
            "user_app_id"_a = s.user_app_id, "runner_id"_a = s.control_runner_id,
            "runner_replica_id"_a = s.replica_id, "nodepool_id"_a = s.nodepool_id,
            "compute_cluster_id"_a = s.compute_cluster_id, "status"_a = status));
        py::list metadata;
        metadata.append(py::make_tuple(m.attr("REQ_ID_METADATA_REQUEST_KEY"_id),
                                       work_loop::new_request_id("runner-control-")));
        metadata.append(s.auth_helper.attr("metadata"_id)[py::int_(0)]);
        call = stub.attr("ProcessRunnerItems"_id)(work_loop::send_iterator(queue), "metadata"_a = metadata,
                                               "timeout"_a = py::none(),
                                               "wait_for_ready"_a = false);
        register_stream(runner, call);
        // A stop that took its snapshot of the registry just before this call
        // was registered would leave it open: cancel it here instead.
        if (RunnerView(runner).is_stop()) call.attr("cancel"_id)();
        // Only once the platform has answered: a call that could not reach it
        // ends without headers, and its status is set by then.
        call.attr("initial_metadata"_id)();
        if (py::truthy(call.attr("is_active"_id)())) {
            m.attr("logger"_id).attr("info"_id)(
                "Control connection established, listening for cancellations...");
        }
        for (auto response : call) {
            py::object item = cancelled_item(m, response);
            if (item.is_none()) continue;
            py::object item_id = item.attr("id"_id);
            m.attr("logger"_id).attr("info"_id)("Cancellation received on control connection for item_id: %s",
                                          item_id);
            trigger_abort(runner, item_id);
        }
        queue.attr("put"_id)(end_of_queue);
        m.attr("logger"_id).attr("info"_id)("Control connection stream ended, reconnecting...");
    } catch (...) {
        py::rethrow_forced_unwind();
        if (!call.is_none()) unregister_stream(runner, call);
        queue.attr("put"_id)(end_of_queue);
        throw;
    }
    unregister_stream(runner, call);
}

void start_control_connection(py::object runner) {
    py::module_ m = module();
    const RunnerView view(runner);
    Settings s{view.runner_id(),   view.runner_replica_id(), view.user_app_id(),
               view.nodepool_id(), view.compute_cluster_id(), view.auth_helper(),
               py::str("control-") + py::str(view.runner_id())};
    m.attr("logger"_id).attr("info"_id)("Starting control connection with runner_id: %s",
                                  s.control_runner_id);
    while (!view.is_stop()) {
        try {
            py::object stub = view.stub();
            if (stub.is_none()) {
                pause(m, view, "_CONTROL_NO_STUB_PAUSE");
                continue;
            }
            listen_once(m, runner, s, stub);
        } catch (py::error_already_set &e) {
            if (cancelled_by_stop(runner, e)) {
                // No warning and no pause: the loop ends at its test of the flag.
                m.attr("logger"_id).attr("debug"_id)("Control connection call cancelled by the runner's stop");
                continue;
            }
            if (e.matches(m.attr("grpc"_id).attr("RpcError"_id))) {
                m.attr("logger"_id).attr("warning"_id)("Control connection gRPC error, reconnecting in 5s...",
                                                 "exc_info"_a = py::caught(e));
            } else if (e.matches(PyExc_Exception)) {
                m.attr("logger"_id).attr("error"_id)("Control connection error, reconnecting in 5s...",
                                               "exc_info"_a = py::caught(e));
            } else {
                throw;
            }
            pause(m, view, "_CONTROL_ERROR_PAUSE");
        }
        pause(m, view, "_CONTROL_RECONNECT_PAUSE");
    }
    m.attr("logger"_id).attr("info"_id)("Control connection stopped");
}

}  // namespace

void define_control_connection(py::module_ &m) {
    // Pauses of the control connection, in seconds: between attempts, after a
    // failed one (on top of the first), and between looks for a stub.
    m.attr("_CONTROL_RECONNECT_PAUSE"_id) = 1.0;
    m.attr("_CONTROL_ERROR_PAUSE"_id) = 5.0;
    m.attr("_CONTROL_NO_STUB_PAUSE"_id) = 1.0;
    // How long stop waits for the control-connection thread to end.
    m.attr("_CONTROL_JOIN_TIMEOUT"_id) = 10.0;
    m.def("_start_control_connection", &start_control_connection, py::arg("base_runner"));
}

}  // namespace vantorel::base_runner
