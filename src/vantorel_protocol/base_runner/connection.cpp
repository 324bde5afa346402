// Connection refresh and the registry of open calls.
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/base_runner/runner_view.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/runtime.hpp"
#include "vantorel_protocol/py/traceback.hpp"
#include "vantorel_protocol/py/lock.hpp"

namespace vantorel::base_runner {

namespace {

using namespace pybind11::literals;

bool stub_replaced(const RunnerView &runner, py::handle current_active_stub) {
    return !current_active_stub.is_none() && runner.stub().ptr() != current_active_stub.ptr();
}

void install_new_stub(const RunnerView &runner, py::module_ &m) {
    py::object pool = py::none();
    try {
        pool = py::module_::import("concurrent.futures")
                   .attr("ThreadPoolExecutor")("max_workers"_a = 1);
        py::object future = pool.attr("submit")(runner.auth_helper().attr("get_stub_and_channel"));
        py::object pair = future.attr("result")("timeout"_a = m.attr("GRPC_STREAM_READ_MESSAGE_TIMEOUT"));
        py::object items = py::builtin("tuple")(pair);
        if (py::len(items) != 2) {
            // Raised as a Python error so that the handlers below see it.
            py::raise(PyExc_ValueError, "expected (stub, channel), got " +
                                            std::to_string(py::len(items)) + " items");
        }
        runner.set_connection(items[py::int_(0)], items[py::int_(1)]);
        py::with_lock(runner.error_lock(), [&] {
            runner.set_conn_error_count(py::int_(0));
            runner.set_last_successful_conn_time(py::module_::import("time").attr("time")());
        });
        m.attr("logger").attr("info")("Successfully created new gRPC channel.");
    } catch (py::error_already_set &e) {
        // A creation still running after the time-out is left to finish on
        // its own: the pool is not waited for, and its late pair is dropped.
        if (!pool.is_none()) pool.attr("shutdown")("wait"_a = false);
        if (e.matches(py::module_::import("concurrent.futures").attr("TimeoutError"))) {
            m.attr("logger").attr("warning")("Timed out creating new gRPC channel after %d seconds.",
                                             m.attr("GRPC_STREAM_READ_MESSAGE_TIMEOUT"));
            return;
        }
        if (!e.matches(PyExc_Exception)) throw;
        if (py::format_exception(e.value()).find(m.attr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR").cast<std::string>()) !=
            std::string::npos) {
            m.attr("logger").attr("error")(
                "Failed to create new gRPC channel due to interpreter shutdown",
                "exc_info"_a = e.value());
            runner.mark_stopped();
        } else {
            m.attr("logger").attr("error")("Failed to create new gRPC channel",
                                           "exc_info"_a = e.value());
        }
        return;
    }
    pool.attr("shutdown")("wait"_a = false);
}

void refresh_stub(py::object self, py::object current_active_stub) {
    // Several poll threads failing on one broken connection: the first
    // rebuilds it, the others see that their stub was replaced and return.
    const RunnerView runner(self);
    if (stub_replaced(runner, current_active_stub)) return;
    py::module_ m = module();
    py::with_lock(runner.stub_update_lock(), [&] {
        if (stub_replaced(runner, current_active_stub)) return;
        install_new_stub(runner, m);
    });
}

}  // namespace

void update_stub(py::handle runner) { runner.attr("_update_stub")(); }

void update_stub(py::handle runner, py::handle current_active_stub) {
    runner.attr("_update_stub")("current_active_stub"_a = current_active_stub);
}

void register_stream(py::handle runner, py::handle call) {
    runner.attr("_register_stream")(call);
}

void unregister_stream(py::handle runner, py::handle call) {
    runner.attr("_unregister_stream")(call);
}

void add_connection_methods(py::PyClass &cls) {
    cls.def("_update_stub", &refresh_stub, py::arg("current_active_stub") = py::none());
    cls.def(
        "_register_stream",
        [](py::object self, py::object stream) {
            const RunnerView runner(self);
            py::with_lock(runner.active_streams_lock(),
                          [&] { runner.active_streams().attr("add")(stream); });
        },
        py::arg("stream"));
    cls.def(
        "_unregister_stream",
        [](py::object self, py::object stream) {
            const RunnerView runner(self);
            py::with_lock(runner.active_streams_lock(),
                          [&] { runner.active_streams().attr("discard")(stream); });
        },
        py::arg("stream"));
}

}  // namespace vantorel::base_runner
