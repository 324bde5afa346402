// BaseRunner: the class a model subclasses. Construction, the model hooks,
// admission and the runner's description live here; connection, lifecycle
// and init-process methods in their own files.
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/runtime.hpp"

#include <cstdlib>

namespace vantorel::base_runner {

namespace {

using namespace pybind11::literals;

py::object getenv_or_none(const char *name) {
    const char *value = std::getenv(name);
    return value ? py::object(py::str(value)) : py::object(py::none());
}

// The batch size bounds the inputs in flight; a value that could never grant
// a permit (empty, zero, negative) would stall every predict item, so it is
// refused up front, naming where it came from.
py::int_ resolve_max_batch_inputs(py::object num_parallel_polls) {
    py::object env = getenv_or_none("VANTOREL_MAX_BATCH_SIZE");
    const char *source = env.is_none() ? "num_parallel_polls" : "VANTOREL_MAX_BATCH_SIZE";
    py::object raw = env.is_none() ? num_parallel_polls : env;
    auto refuse = [&] {
        throw py::value_error(std::string(source) + " must be a positive integer, got " +
                              py::repr(raw).cast<std::string>());
    };
    if (!py::bool_(raw)) refuse();
    py::int_ value = py::builtin("int")(raw);
    if (value.cast<long long>() < 1) refuse();
    return value;
}

void init(py::object self, py::object runner_id, py::object nodepool_id,
          py::object compute_cluster_id, py::object user_id, py::object check_runner_exists,
          py::object base_url, py::object pat, py::object token, py::object num_parallel_polls,
          py::object health_check_port, py::kwargs extra) {
    py::module_ m = module();
    if (!py::bool_(user_id)) {
        py::object env = getenv_or_none("VANTOREL_USER_ID");
        user_id = env.is_none() ? py::str("") : env;
        if (!py::bool_(user_id)) {
            py::raise(m.attr("UserError"),
                      "Set VANTOREL_USER_ID as environment variables or pass user_id as "
                      "input arguments");
        }
    }
    // Everything that can refuse the configuration runs before the first
    // attribute is set or anything process-wide is installed.
    py::dict kwargs;
    for (auto item : extra) kwargs[item.first] = item.second;
    kwargs["id"] = runner_id;
    py::object runner_info = m.attr("resources_pb2").attr("Runner")(**kwargs);
    py::int_ max_batch_inputs = resolve_max_batch_inputs(num_parallel_polls);
    py::object interval_env = getenv_or_none("MAX_CONN_ERROR_INTERVAL_SEC");
    py::object max_conn_error_interval_sec = interval_env.is_none()
                                                 ? m.attr("MAX_CONN_ERROR_INTERVAL_SEC")
                                                 : py::builtin("int")(interval_env);

    self.attr("runner_id") = runner_id;
    self.attr("nodepool_id") = nodepool_id;
    self.attr("compute_cluster_id") = compute_cluster_id;
    self.attr("user_id") = user_id;
    self.attr("logger") = m.attr("logger");
    self.attr("kwargs") = kwargs;
    self.attr("runner_info") = runner_info;
    self.attr("num_parallel_polls") = num_parallel_polls;
    self.attr("is_stop") = false;
    // Wakes the control connection's pauses when the runner stops, so that
    // the stop can wait for that thread (see lifecycle.cpp).
    self.attr("_stop_event") = py::module_::import("threading").attr("Event")();
    self.attr("input_semaphore") = py::none();
    self.attr("max_batch_inputs") = max_batch_inputs;
    self.attr("input_semaphore") = m.attr("MultiAcquireSemaphore")(max_batch_inputs);
    auto threading = py::module_::import("threading");
    self.attr("auto_annotation_tasks_lock") = threading.attr("Lock")();
    self.attr("auto_annotation_tasks") = py::dict();
    self.attr("max_conn_error_interval_sec") = max_conn_error_interval_sec;
    self.attr("_last_successful_conn_time") = py::module_::import("time").attr("time")();
    self.attr("_conn_error_count") = 0;
    self.attr("_error_lock") = threading.attr("Lock")();
    self.attr("_active_streams") = py::set();
    self.attr("_active_streams_lock") = threading.attr("Lock")();
    py::object replica_id = getenv_or_none("VANTOREL_RUNNER_REPLICA_ID");
    self.attr("runner_replica_id") =
        replica_id.is_none() ? py::str(py::module_::import("uuid").attr("uuid4")().attr("hex"))
                             : replica_id;

    py::object handler = m.attr("HealthProbeRequestHandler");
    handler.attr("is_alive") = false;
    handler.attr("is_ready") = false;
    handler.attr("is_startup") = false;

    if (threading.attr("current_thread")().is(threading.attr("main_thread")())) {
        py::module_::import("signal").attr("signal")(
            py::module_::import("signal").attr("SIGTERM"), self.attr("stop"));
    }
    // Registered with the threading exit hooks, which run before the
    // interpreter joins executor workers: a host that returns without stopping
    // the runner still gets its poll threads stopped, and so still exits.
    py::module_::import("concurrent.futures.thread");
    py::register_exit_hook(self.attr("stop"));

    m.attr("BaseClient").attr("__init__")(self, "user_id"_a = user_id, "app_id"_a = "",
                                          "base"_a = base_url, "pat"_a = pat, "token"_a = token);
    self.attr("_stub_update_lock") = threading.attr("Lock")();
    self.attr("stub") = py::none();
    self.attr("channel") = py::none();
    self.attr("_update_stub")();
}

// Attributes the runner lacks are read from its Runner message. Looked up
// without the fallback, so a runner whose constructor has not run yet gets a
// plain AttributeError instead of endless recursion.
py::object getattr_fallback(py::object self, py::str name) {
    if (name.cast<std::string>() == "runner_info") throw py::attribute_error("runner_info");
    PyObject *info = PyObject_GenericGetAttr(self.ptr(), py::str("runner_info").ptr());
    if (info == nullptr) throw py::error_already_set();
    return py::getattr(py::reinterpret_steal<py::object>(info), name);
}

py::str describe(py::object self) {
    py::object info = self.attr("runner_info");
    py::list parts;
    for (auto key : py::dict(self.attr("kwargs"))) {
        py::str name = py::str(key.first);
        if (!py::hasattr(info, name)) continue;
        parts.append(name + py::str("=") + py::str(py::getattr(info, name)));
    }
    return py::str("Runner Details: \n") + py::str(", ").attr("join")(parts) + py::str("\n");
}

bool check_admission(py::object self) {
    py::module_ m = module();
    if (!py::bool_(m.attr("is_server_running")())) return true;
    return py::bool_(m.attr("HealthProbeRequestHandler").attr("is_ready"));
}

}  // namespace

void define_settings(py::module_ &m) {
    m.attr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR") = "cannot schedule new futures after";
    m.attr("EXTRA_LOGS") = py::env_flag("EXTRA_LOGS", "false");
    m.attr("VANTOREL_CONTROL_CHANNEL_ENABLE") = py::env_flag("VANTOREL_CONTROL_CHANNEL_ENABLE", "true");
    m.attr("VANTOREL_ENABLE_PROCESS_CLEANUP") =
        py::env_flag("VANTOREL_ENABLE_PROCESS_CLEANUP", "false");
    m.attr("MAX_RUNNER_RESPONSE_SIZE") = 134217728;
    py::object user_error = py::make_exception(m, "UserError", PyExc_Exception);
    user_error.attr("__doc__") = "User Error";
}

void define_runner(py::module_ &m) {
    py::define_abstract_method_type(m, "_abstractmethod");
    auto abc = py::module_::import("abc");

    auto hook = [&m](const char *name, std::string message, const char *arg, const char *doc) {
        return py::abstract_method(
            m, name,
            [message](py::object, py::object) -> py::object {
                py::raise(PyExc_NotImplementedError, message);
            },
            py::arg(arg), py::doc(doc));
    };
    // The hooks are abstract, so they must be in the namespace when the
    // metaclass builds the class.
    py::dict ns;
    ns["get_runner_item_output_for_status"] =
        hook("get_runner_item_output_for_status",
             "get_runner_item_output_for_status() not implemented", "status",
             "Return a RunnerItemOutput whose response holds the given status.");
    ns["runner_item_predict"] =
        hook("runner_item_predict", "runner_item_predict() not implemented", "request",
             "Run the given subclass on this RunnerItem and return an output.");
    ns["runner_item_generate"] =
        hook("runner_item_generate", "runner_item_generate() not implemented", "request",
             "Run the given subclass on this RunnerItem and yield outputs.");
    ns["runner_item_stream"] =
        hook("runner_item_stream", "runner_item_stream() not implemented", "request_iterator",
             "Consume the RunnerItem requests of one call and yield outputs.");

    py::PyClass cls(m, "BaseRunner",
                     py::make_tuple(m.attr("BaseClient"), m.attr("HealthProbeRequestHandler"),
                                    abc.attr("ABC")),
                     ns, abc.attr("ABCMeta"));
    cls.def_init(&init, py::arg("runner_id"), py::arg("nodepool_id"),
                 py::arg("compute_cluster_id"), py::arg("user_id") = py::none(),
                 py::arg("check_runner_exists") = true,
                 py::arg("base_url") = m.attr("DEFAULT_BASE_URL"), py::arg("pat") = py::none(),
                 py::arg("token") = py::none(), py::arg("num_parallel_polls") = 4,
                 py::arg("health_check_port") = 8080);
    add_connection_methods(cls);
    add_lifecycle_methods(cls);
    add_init_process_method(cls);
    cls.def_property("admission_control_backoff",
                     [](py::object) { return module().attr("TIME_BEFORE_RETRY"); });
    cls.def("check_admission", &check_admission);
    add_work_loop_method(cls);
    add_truncation_method(cls);
    cls.def("__getattr__", &getattr_fallback, py::arg("name"));
    cls.def("__str__", &describe);
}

}  // namespace vantorel::base_runner
