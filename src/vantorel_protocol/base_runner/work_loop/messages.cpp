// The messages the runner posts on a work call, and their log summaries.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/text.hpp"
#include "vantorel_protocol/py/traceback.hpp"
#include "vantorel_protocol/py/names.hpp"

namespace vantorel::base_runner::work_loop {

using namespace py::name_literals;

using namespace pybind11::literals;

namespace {

py::object code_name(py::handle code) {
    py::module_ m = module();
    try {
        return m.attr("status_code_pb2"_id).attr("StatusCode"_id).attr("Name"_id)(code);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::str(code);
    }
}

// The class every output must be, read once: the check runs on every output.
struct OutputClass {
    py::object type = module().attr("service_pb2"_id).attr("RunnerItemOutput"_id);
};

}  // namespace

StatusCodes::StatusCodes() {
    py::object codes = module().attr("status_code_pb2"_id);
    success = codes.attr("SUCCESS"_id);
    stream_start = codes.attr("RUNNER_STREAM_START"_id);
    stream_end = codes.attr("RUNNER_STREAM_END"_id);
    needs_retry = codes.attr("RUNNER_NEEDS_RETRY"_id);
    item_cancelled = codes.attr("RUNNER_ITEM_CANCELLED"_id);
    conn_does_not_exist = codes.attr("CONN_DOES_NOT_EXIST"_id);
}

const StatusCodes &status_codes() { return py::names_of<StatusCodes>(); }

py::object start_message(const Pass &pass) {
    py::module_ m = module();
    const RunnerView runner(pass.thread->runner);
    py::object details = pass.thread->is_primary ? task_runner_item_ids(runner.object())
                                                 : py::str("");
    py::object status = call_with(m.attr("status_pb2"_id).attr("Status"_id),
                                  {{"code", status_codes().stream_start},
                                   {"description", py::str("Success")},
                                   {"internal_details", details}});
    return call_with(m.attr("service_pb2"_id).attr("PostRunnerItemOutputsRequest"_id),
                     {{"user_app_id", runner.user_app_id()},
                      {"runner_id", runner.runner_id()},
                      {"runner_replica_id", runner.runner_replica_id()},
                      {"nodepool_id", runner.nodepool_id()},
                      {"compute_cluster_id", runner.compute_cluster_id()},
                      {"status", status}});
}

py::object success_status() {
    py::module_ m = module();
    return call_with(m.attr("status_pb2"_id).attr("Status"_id),
                     {{"code", status_codes().success},
                      {"description", py::str("Success")}});
}

py::object output_message(const RunnerView &runner, py::handle item_id, py::handle output,
                          py::handle status) {
    py::module_ m = module();
    py::list outputs;
    outputs.append(output);
    return call_with(m.attr("service_pb2"_id).attr("PostRunnerItemOutputsRequest"_id),
                     {{"user_app_id", runner.user_app_id()},
                      {"runner_id", runner.runner_id()},
                      {"nodepool_id", runner.nodepool_id()},
                      {"compute_cluster_id", runner.compute_cluster_id()},
                      {"runner_item_id", item_id},
                      {"status", status},
                      {"runner_item_outputs", outputs}});
}

py::object failure_status(const py::error_already_set &error, const char *description) {
    py::module_ m = module();
    py::handle exc = py::caught(error);
    py::object text = py::str(exc);
    py::object formatted = py::from_utf8(py::format_exception(exc));
    return m.attr("status_pb2"_id).attr("Status"_id)(
        "code"_a = m.attr("status_code_pb2"_id).attr("RUNNER_PROCESSING_FAILED"_id),
        "description"_a = description, "details"_a = text,
        "stack_trace"_a = formatted.attr("split"_id)("\n"), "internal_details"_a = text);
}

std::string describe(py::handle message) {
    py::module_ m = module();
    if (message.is(m.attr("END_OF_QUEUE"_id))) return "END_OF_QUEUE";
    if (message.is_none()) return "None";
    std::string name = py::str(message.attr("DESCRIPTOR"_id).attr("name"_id));
    std::string text = name + "(";
    if (py::hasattr(message, "runner_items"_id)) {
        text += "status=" + py::str(code_name(message.attr("status"_id).attr("code"_id))).cast<std::string>();
        text += ", req_id=" + py::str(message.attr("status"_id).attr("req_id"_id)).cast<std::string>();
        text += ", items=[";
        bool first = true;
        for (auto item : message.attr("runner_items"_id)) {
            if (!first) text += ", ";
            first = false;
            text += py::str(item.attr("id"_id)).cast<std::string>();
        }
        text += "]";
    } else if (py::hasattr(message, "runner_item_outputs"_id)) {
        text += "runner_item_id=" + py::str(message.attr("runner_item_id"_id)).cast<std::string>();
        text += ", status=" + py::str(code_name(message.attr("status"_id).attr("code"_id))).cast<std::string>();
        text += ", outputs=" + std::to_string(py::len(message.attr("runner_item_outputs"_id)));
    } else if (py::hasattr(message, "multi_output_response"_id)) {
        py::object response = message.attr("multi_output_response"_id);
        text += "status=" + py::str(code_name(response.attr("status"_id).attr("code"_id))).cast<std::string>();
        text += ", outputs=" + std::to_string(py::len(response.attr("outputs"_id)));
    }
    return text + ")";
}

}  // namespace vantorel::base_runner::work_loop

namespace vantorel::base_runner {

using namespace py::name_literals;

void raise_wrong_answer(py::handle value, const char *hook, const char *verb,
                        const std::string &expected, py::handle cause) {
    py::handle given_type = py::type::handle_of(value);
    std::string given = py::str(given_type.attr("__qualname__"_id));
    // Another class of the expected one's name is told apart by its module.
    if (given == expected) {
        given = py::str(given_type.attr("__module__"_id)).cast<std::string>() + "." + given;
    }
    py::raise(PyExc_TypeError, std::string(hook) + " " + verb + " " + given + "; expected " + expected,
              cause);
}

py::handle expect_runner_item_output(py::handle value, const char *hook, const char *verb) {
    py::handle expected = py::names_of<work_loop::OutputClass>().type;
    if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(expected.ptr()))) {
        return value;
    }
    raise_wrong_answer(value, hook, verb, py::str(expected.attr("__qualname__"_id)));
}

}  // namespace vantorel::base_runner
