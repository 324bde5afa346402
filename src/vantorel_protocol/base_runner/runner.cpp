// BaseRunner: the class a model subclasses. Construction, the model hooks,
// admission and the runner's description live here; connection, lifecycle
// and init-process methods in their own files.
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/base_runner/runner_view.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/flag.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/signals.hpp"
#include "vantorel_protocol/py/threads.hpp"
#include "vantorel_protocol/py/env.hpp"

#include <csignal>
#include <cstdlib>
#include <memory>

namespace vantorel::base_runner {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

// The runner's attribute and method names, made once and kept for the
// process (the view outlives any module body that runs again).
struct Names {
    // Runner state.
    py::str logger = py::interned("logger");
    // Plain bool read through RunnerView::is_stop(); mark_stopped() sets it to True before it sets
    // the stop event, so a pause woken by that event already sees the runner stopped.
    py::str is_stop = py::interned("is_stop");
    // Both of these hold py::Flag objects made by init; the views read them with getattr
    // defaulting to None, so a call before the constructor has run finds no flag and does nothing.
    py::str stop_event = py::interned("_stop_event");
    py::str stopped = py::interned("_stopped");
    // Absent until the first announce_stop(), which reads a missing attribute as False; from then
    // on announce_stop() returns False, so only its first caller announces the stop.
    py::str stop_announced = py::interned("_stop_announced");
    py::str replaced_sigterm_handler = py::interned("_replaced_sigterm_handler");
    // Process id recorded by set_owner() during init; owned_here() compares it with the current
    // process, so a forked child, whose id differs, does not count as the owner.
    py::str owner_pid = py::interned("_owner_pid");
    // Work admission.
    py::str max_batch_inputs = py::interned("max_batch_inputs");
    py::str input_semaphore = py::interned("input_semaphore");
    // Holds the int that checked_num_parallel_polls returned, not the caller's original object.
    py::str num_parallel_polls = py::interned("num_parallel_polls");
    // The platform connection.
    py::str stub = py::interned("stub");
    py::str channel = py::interned("channel");
    py::str auth_helper = py::interned("auth_helper");
    py::str base = py::interned("base");
    py::str stub_update_lock = py::interned("_stub_update_lock");
    // The connection-error window.
    py::str error_lock = py::interned("_error_lock");
    py::str conn_error_count = py::interned("_conn_error_count");
    py::str last_successful_conn_time = py::interned("_last_successful_conn_time");
    // Read by init from the MAX_CONN_ERROR_INTERVAL_SEC setting, with the module constant of that
    // name as the default.
    py::str max_conn_error_interval_sec = py::interned("max_conn_error_interval_sec");
    // The call registry and the task table.
    py::str active_streams = py::interned("_active_streams");
    py::str active_streams_lock = py::interned("_active_streams_lock");
    py::str tasks = py::interned("auto_annotation_tasks");
    py::str tasks_lock = py::interned("auto_annotation_tasks_lock");
    // Identity in posted messages.
    py::str user_app_id = py::interned("user_app_id");
    py::str runner_id = py::interned("runner_id");
    py::str runner_replica_id = py::interned("runner_replica_id");
    py::str nodepool_id = py::interned("nodepool_id");
    py::str compute_cluster_id = py::interned("compute_cluster_id");
    // Threads.
    py::str pool = py::interned("pool");
    py::str control_thread = py::interned("_control_thread");
    py::str start_thread = py::interned("_start_thread");
    py::str start_returned = py::interned("_start_returned");
    // Hooks a subclass defines or overrides.
    py::str predict = py::interned("runner_item_predict");
    py::str generate = py::interned("runner_item_generate");
    py::str stream = py::interned("runner_item_stream");
    py::str output_for_status = py::interned("get_runner_item_output_for_status");
    py::str check_admission = py::interned("check_admission");
    py::str admission_control_backoff = py::interned("admission_control_backoff");
    // Class flags of HealthProbeRequestHandler.
    py::str is_alive = py::interned("is_alive");
    py::str is_ready = py::interned("is_ready");
    py::str is_startup = py::interned("is_startup");
};

// Every lookup in this file goes through this accessor, so the interned names are made once and
// not again when the module body runs again.
const Names &names() { return py::names_of<Names>(); }

// Only an unset variable gives None; a variable set to the empty string gives an empty str, which
// callers then treat as set.
py::object getenv_or_none(const char *name) {
    const char *value = std::getenv(name);
    return value ? py::object(py::str(value)) : py::object(py::none());
}

// The number of poll threads start() runs: only a positive integer can be
// one. Anything else is refused here, where the host passed it, rather than
// by start() after it has announced its threads. A bool is refused too: True
// would stand for one thread only by accident.
py::int_ checked_num_parallel_polls(py::object value) {
    // Builds the message from the base text plus an optional suffix and the value's repr, e.g. 0
    // gives ValueError "num_parallel_polls must be a positive integer, got 0".
    auto refuse = [&](PyObject *type, const char *what) {
        py::raise(type, std::string("num_parallel_polls must be a positive integer") + what +
                            ", got " + py::repr(value).cast<std::string>());
    };
    // bool is tested first because it is an int subclass and would pass PyIndex_Check; floats and
    // strings have no __index__ and get a TypeError, e.g. 4.0 is refused rather than truncated.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) refuse(PyExc_TypeError, "");
    // PyNumber_Index returns a new reference, hence the steal; a null result means a Python error
    // is already set, which the next line re-raises.
    py::int_ count = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!count) throw py::error_already_set();
    // to_int64 gives an empty result for a value outside the int64 range, e.g. 2**63, which is
    // refused with the "of at most" suffix.
    auto fits = to_int64(count);
    if (!fits) refuse(PyExc_ValueError, " of at most 9223372036854775807");
    // In range but not positive, e.g. 0 or -3: ValueError with the plain message.
    if (*fits < 1) refuse(PyExc_ValueError, "");
    return count;
}

// The batch size bounds the inputs in flight; a value that could never grant
// a permit (empty, zero, negative) would stall every predict item, so it is
// refused up front, naming where it came from.
py::int_ resolve_max_batch_inputs(py::object num_parallel_polls) {
    // A set VANTOREL_MAX_BATCH_SIZE wins over num_parallel_polls even when it is empty; source and
    // raw both follow that choice so every message names the value actually used.
    py::object env = getenv_or_none("VANTOREL_MAX_BATCH_SIZE");
    const char *source = env.is_none() ? "num_parallel_polls" : "VANTOREL_MAX_BATCH_SIZE";
    py::object raw = env.is_none() ? num_parallel_polls : env;
    auto refuse = [&] {
        py::raise(PyExc_ValueError, std::string(source) + " must be a positive integer, got " +
                                        py::repr(raw).cast<std::string>());
    };
    // Falsy input is refused before conversion: an empty variable gives "VANTOREL_MAX_BATCH_SIZE
    // must be a positive integer, got ''".
    if (!py::bool_(raw)) refuse();
    auto as_int = [](py::handle text) { return py::python_imports().builtins_int(text); };
    // Environment text goes through convert_setting with int(); num_parallel_polls is already an
    // int and passes through int() unchanged. With the variable unset and 4 polls the result is 4;
    // with "16" it is 16.
    py::int_ value = env.is_none() ? as_int(raw) : py::convert_setting(source, raw, as_int);
    auto fits = to_int64(value);
    // Text such as "99999999999999999999" converts to an int but fails to_int64, so it gets the
    // message that states the upper bound.
    if (!fits) {
        py::raise(PyExc_ValueError,
                  std::string(source) +
                      " must be a positive integer of at most 9223372036854775807, got " +
                      py::repr(raw).cast<std::string>());
    }
    // A negative value like "-2" is truthy and converts, so it is refused only here.
    if (*fits < 1) refuse();
    return value;
}

// Validation, the Runner message and the settings come first, then the attributes, the health
// flags, the SIGTERM handler, the BaseClient constructor and finally update_stub, which needs the
// stub lock and the BaseClient fields set earlier.
void init(py::object self, py::object runner_id, py::object nodepool_id,
          py::object compute_cluster_id, py::object user_id, py::object check_runner_exists,
          py::object base_url, py::object pat, py::object token, py::object num_parallel_polls,
          py::object health_check_port, py::kwargs extra) {
    py::module_ m = module();
    // user_id of None or "" falls back to VANTOREL_USER_ID; an unset or empty variable leaves ""
    // and raises UserError.
    if (!py::bool_(user_id)) {
        py::object env = getenv_or_none("VANTOREL_USER_ID");
        user_id = env.is_none() ? py::str("") : env;
        if (!py::bool_(user_id)) {
            py::raise(m.attr("UserError"_id),
                      "Set VANTOREL_USER_ID as environment variables or pass user_id as "
                      "input arguments");
        }
    }
    // Everything that can refuse the configuration runs before the first
    // attribute is set or anything process-wide is installed.
    py::dict kwargs;
    // The extra keyword arguments become the Runner message fields; "id" is written after them, so
    // runner_id overrides an id passed among the extras.
    for (auto item : extra) kwargs[item.first] = item.second;
    kwargs["id"] = runner_id;
    // The protobuf constructor raises for a field name Runner lacks, so a misspelt keyword fails
    // here, before any attribute is set.
    py::object runner_info = m.attr("resources_pb2"_id).attr("Runner"_id)(**kwargs);
    // The checked int replaces the argument, so the batch-size fallback and the stored attribute
    // both see the int.
    num_parallel_polls = checked_num_parallel_polls(num_parallel_polls);
    py::int_ max_batch_inputs = resolve_max_batch_inputs(num_parallel_polls);
    py::object max_conn_error_interval_sec = py::env_setting(
        "MAX_CONN_ERROR_INTERVAL_SEC", m.attr("MAX_CONN_ERROR_INTERVAL_SEC"_id),
        [](py::handle text) { return py::python_imports().builtins_int(text); });

    const Names &n = names();
    const py::PythonImports &imports = py::python_imports();
    self.attr(n.runner_id) = runner_id;
    self.attr(n.nodepool_id) = nodepool_id;
    self.attr(n.compute_cluster_id) = compute_cluster_id;
    self.attr("user_id"_id) = user_id;
    self.attr(n.logger) = m.attr("logger"_id);
    self.attr("kwargs"_id) = kwargs;
    self.attr("runner_info"_id) = runner_info;
    self.attr(n.num_parallel_polls) = num_parallel_polls;
    // Cleared here and set only by mark_stopped().
    self.attr(n.is_stop) = false;
    // Wakes every pause of the work loop and the control connection when the
    // runner stops: a SIGTERM must not wait out a retry or deletion wait. Not
    // a threading.Event: see py/flag.hpp.
    self.attr(n.stop_event) = py::cast(std::make_unique<py::Flag>());
    // Set by mark_stop_finished() once stop has finished; has_stopped() reads it.
    self.attr(n.stopped) = py::cast(std::make_unique<py::Flag>());
    self.attr(n.input_semaphore) = py::none();
    self.attr(n.max_batch_inputs) = max_batch_inputs;
    // The semaphore is built with max_batch_inputs, the bound on inputs in flight that the predict
    // and generate hooks are chunked to.
    self.attr(n.input_semaphore) = m.attr("MultiAcquireSemaphore"_id)(max_batch_inputs);
    self.attr(n.tasks_lock) = imports.threading_lock();
    self.attr(n.tasks) = py::dict();
    self.attr(n.max_conn_error_interval_sec) = max_conn_error_interval_sec;
    // The connection-error window starts at construction time with no errors counted.
    self.attr(n.last_successful_conn_time) = imports.time_time();
    self.attr(n.conn_error_count) = 0;
    self.attr(n.error_lock) = imports.threading_lock();
    self.attr(n.active_streams) = py::set();
    self.attr(n.active_streams_lock) = imports.threading_lock();
    // Records the constructing process as owner; a forked child's view reports owned_here() False.
    RunnerView(self).set_owner();
    // A set variable is used as given; otherwise a random uuid4 in its 32-character hex form names
    // this replica.
    py::object replica_id = getenv_or_none("VANTOREL_RUNNER_REPLICA_ID");
    self.attr(n.runner_replica_id) =
        replica_id.is_none() ? py::str(imports.uuid_uuid4().attr("hex"_id))
                             : replica_id;

    // The flags live on the shared HealthProbeRequestHandler class, not the instance, so each
    // constructed runner resets them for every runner and for the class itself.
    py::object handler = m.attr("HealthProbeRequestHandler"_id);
    handler.attr(n.is_alive) = false;
    handler.attr(n.is_ready) = false;
    handler.attr(n.is_startup) = false;

    // The handler that stop replaces is handed the signal after the runner's
    // own stop: the host's handler, or the stop of a runner made before.
    py::object replaced = py::none();
    // Python only lets the main thread install signal handlers, so a runner built on another
    // thread installs none and stores None as the replaced handler.
    if (imports.threading_current_thread().is(imports.threading_main_thread())) {
        py::module_ signal = imports.signal_module;
        // signal.signal returns the previous handler, which is kept so that stop can pass the
        // signal on after the runner's own stop.
        replaced = signal.attr("signal"_id)(signal.attr("SIGTERM"_id), self.attr("stop"_id));
        py::learn_interpreters_handler(SIGTERM);
    }
    self.attr(n.replaced_sigterm_handler) = replaced;
    register_exit_stop(self);

    m.attr("BaseClient"_id).attr("__init__"_id)(self, "user_id"_a = user_id, "app_id"_a = "",
                                          "base"_a = base_url, "pat"_a = pat, "token"_a = token);
    // The lock must exist before update_stub runs; stub and channel start as None so the views
    // find the attributes even if the connection is not made.
    self.attr(n.stub_update_lock) = imports.threading_lock();
    self.attr(n.stub) = py::none();
    self.attr(n.channel) = py::none();
    update_stub(self);
}

// Attributes the runner lacks are read from its Runner message. Looked up
// without the fallback, so a runner whose constructor has not run yet gets a
// plain AttributeError instead of endless recursion.
py::object getattr_fallback(py::object self, py::str name) {
    // Without this guard, reading runner_info before init set it would call __getattr__ for
    // runner_info again and recurse.
    if (name.cast<std::string>() == "runner_info") py::raise(PyExc_AttributeError, "runner_info");
    // Generic lookup skips __getattr__; it returns a new reference, stolen below, and null with an
    // AttributeError set when init has not run.
    PyObject *info = PyObject_GenericGetAttr(self.ptr(), py::str("runner_info").ptr());
    if (info == nullptr) throw py::error_already_set();
    // A name the Runner message also lacks raises AttributeError from the message, so missing
    // attributes still fail normally.
    return py::getattr(py::reinterpret_steal<py::object>(info), name);
}

// Lists only the constructor's extra fields plus id, in insertion order, so id comes last: kwargs
// {"description": "x", "id": "r1"} gives "Runner Details: \ndescription=x, id=r1\n".
py::str describe(py::object self) {
    py::object info = self.attr("runner_info"_id);
    py::list parts;
    for (auto key : py::dict(self.attr("kwargs"_id))) {
        py::str name = py::str(key.first);
        // A key that is no attribute of the message is skipped rather than raising.
        if (!py::hasattr(info, name)) continue;
        parts.append(name + py::str("=") + py::str(py::getattr(info, name)));
    }
    return py::str("Runner Details: \n") + py::str(", ").attr("join"_id)(parts) + py::str("\n");
}

bool check_admission(py::object self) {
    py::module_ m = module();
    // With no health-probe server running, admission is always granted; otherwise it follows the
    // class-level is_ready flag.
    if (!py::bool_(m.attr("is_server_running"_id)())) return true;
    return py::bool_(m.attr("HealthProbeRequestHandler"_id).attr(names().is_ready));
}

}  // namespace

// RunnerView: each access looks the attribute up when it is made.

py::object RunnerView::logger() const { return runner_.attr(names().logger); }
bool RunnerView::is_stop() const { return py::truthy(runner_.attr(names().is_stop)); }
namespace {

// Sets one of the runner's flags; nothing before the constructor made it.
void set_flag(py::handle flag) {
    // A None flag, from a runner whose constructor has not made it, is ignored.
    if (!flag.is_none()) flag.attr("set"_id)();
}

}  // namespace

void RunnerView::mark_stopped() const {
    // is_stop is written before the event is set, so threads the event wakes already read the
    // runner as stopped.
    runner_.attr(names().is_stop) = true;
    set_flag(stop_event());
}
bool RunnerView::has_stopped() const {
    // False both before the constructor made the flag and while stop is still running.
    py::object stopped = py::getattr(runner_, names().stopped, py::none());
    return !stopped.is_none() && py::truthy(stopped.attr("is_set"_id)());
}
void RunnerView::mark_stop_finished() const {
    set_flag(py::getattr(runner_, names().stopped, py::none()));
}
bool RunnerView::announce_stop() const {
    if (py::truthy(py::getattr(runner_, names().stop_announced, py::bool_(false)))) return false;
    runner_.attr(names().stop_announced) = true;
    return true;
}
py::object RunnerView::replaced_sigterm_handler() const {
    return py::getattr(runner_, names().replaced_sigterm_handler, py::none());
}
bool RunnerView::owned_here() const {
    py::object owner = py::getattr(runner_, names().owner_pid, py::none());
    // Both sides are compared as process ids; a missing owner counts as not owned.
    return !owner.is_none() && owner.cast<pid_t>() == py::this_process();
}
void RunnerView::set_owner() const { runner_.attr(names().owner_pid) = py::this_process(); }
py::object RunnerView::stop_event() const {
    return py::getattr(runner_, names().stop_event, py::none());
}
py::object RunnerView::max_batch_inputs() const { return runner_.attr(names().max_batch_inputs); }
py::object RunnerView::input_semaphore() const { return runner_.attr(names().input_semaphore); }
py::object RunnerView::num_parallel_polls() const {
    return runner_.attr(names().num_parallel_polls);
}
py::object RunnerView::stub() const { return runner_.attr(names().stub); }
void RunnerView::set_connection(py::handle stub, py::handle channel) const {
    runner_.attr(names().stub) = stub;
    runner_.attr(names().channel) = channel;
}
py::object RunnerView::auth_helper() const { return runner_.attr(names().auth_helper); }
py::object RunnerView::base_url() const { return runner_.attr(names().base); }
py::object RunnerView::stub_update_lock() const { return runner_.attr(names().stub_update_lock); }
py::object RunnerView::error_lock() const { return runner_.attr(names().error_lock); }
py::object RunnerView::conn_error_count() const { return runner_.attr(names().conn_error_count); }
void RunnerView::set_conn_error_count(py::handle count) const {
    runner_.attr(names().conn_error_count) = count;
}
double RunnerView::last_successful_conn_time() const {
    // Cast to double, so an int stored in the attribute also works.
    return runner_.attr(names().last_successful_conn_time).cast<double>();
}
void RunnerView::set_last_successful_conn_time(py::handle time) const {
    runner_.attr(names().last_successful_conn_time) = time;
}
py::object RunnerView::max_conn_error_interval_sec() const {
    return runner_.attr(names().max_conn_error_interval_sec);
}
py::object RunnerView::active_streams() const { return runner_.attr(names().active_streams); }
py::object RunnerView::active_streams_lock() const {
    return runner_.attr(names().active_streams_lock);
}
py::object RunnerView::tasks() const { return runner_.attr(names().tasks); }
py::object RunnerView::tasks_lock() const { return runner_.attr(names().tasks_lock); }
py::object RunnerView::user_app_id() const { return runner_.attr(names().user_app_id); }
py::object RunnerView::runner_id() const { return runner_.attr(names().runner_id); }
py::object RunnerView::runner_replica_id() const {
    return runner_.attr(names().runner_replica_id);
}
py::object RunnerView::nodepool_id() const { return runner_.attr(names().nodepool_id); }
py::object RunnerView::compute_cluster_id() const {
    return runner_.attr(names().compute_cluster_id);
}
// These three return None until start() stores the pool and threads, letting stop tell whether
// start has run.
py::object RunnerView::pool() const { return py::getattr(runner_, names().pool, py::none()); }
void RunnerView::set_pool(py::handle pool) const { runner_.attr(names().pool) = pool; }
py::object RunnerView::control_thread() const {
    return py::getattr(runner_, names().control_thread, py::none());
}
void RunnerView::set_control_thread(py::handle thread) const {
    runner_.attr(names().control_thread) = thread;
}
py::object RunnerView::start_thread() const {
    return py::getattr(runner_, names().start_thread, py::none());
}
py::object RunnerView::start_returned() const {
    return py::getattr(runner_, names().start_returned, py::none());
}
void RunnerView::set_start(py::handle thread, py::handle returned) const {
    runner_.attr(names().start_thread) = thread;
    runner_.attr(names().start_returned) = returned;
}
py::object RunnerView::predict_hook() const { return runner_.attr(names().predict); }
py::object RunnerView::generate_hook() const { return runner_.attr(names().generate); }
// Looked up on the instance each time, so the subclass's override is the one called.
py::object RunnerView::stream(py::handle request_iterator) const {
    return runner_.attr(names().stream)(request_iterator);
}
py::object RunnerView::output_for_status(py::handle status) const {
    py::object output = runner_.attr(names().output_for_status)(status);
    // The hook's result is handed to expect_runner_item_output with the hook name before it is
    // returned to the caller.
    expect_runner_item_output(output, "get_runner_item_output_for_status", "returned");
    return output;
}
bool RunnerView::check_admission() const {
    // Called through attribute lookup so a subclass override replaces the base check.
    return py::truthy(runner_.attr(names().check_admission)());
}
py::object RunnerView::admission_control_backoff() const {
    // Read, not called: the attribute is a property whose value is the backoff in seconds.
    return runner_.attr(names().admission_control_backoff);
}

void set_alive(bool alive) {
    py::object handler = module().attr("HealthProbeRequestHandler"_id);
    // Written only when it changes: a write to a class clears the interpreter's
    // attribute cache of its subclasses, the runner's among them, and every
    // lookup on the runner then walks its whole hierarchy again.
    if (py::object(handler.attr(names().is_alive)).is(py::bool_(alive))) return;
    handler.attr(names().is_alive) = alive;
}

void define_settings(py::module_ &m) {
    // Matches the start of the RuntimeError text concurrent.futures raises when work is submitted
    // after executor shutdown.
    m.attr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR"_id) = "cannot schedule new futures after";
    // Each flag is read from the environment once, when the module loads, with the given string as
    // default.
    m.attr("EXTRA_LOGS"_id) = py::env_flag("EXTRA_LOGS", "false");
    m.attr("VANTOREL_CONTROL_CHANNEL_ENABLE"_id) = py::env_flag("VANTOREL_CONTROL_CHANNEL_ENABLE", "true");
    m.attr("VANTOREL_ENABLE_PROCESS_CLEANUP"_id) =
        py::env_flag("VANTOREL_ENABLE_PROCESS_CLEANUP", "false");
    // 134217728 bytes is 128 MiB (2**27).
    m.attr("MAX_RUNNER_RESPONSE_SIZE"_id) = 134217728;
    // UserError derives from Exception; init raises it when no user id is found.
    py::object user_error = py::make_exception(m, "UserError", PyExc_Exception);
    user_error.attr("__doc__"_id) = "User Error";
}

// What help(BaseRunner) shows a model team first.
constexpr const char *kRunnerDoc = R"(Serves a model's work items from the platform.

Subclass it and implement the four model hooks:
runner_item_predict (one output for a request), runner_item_generate
(outputs yielded for a request), runner_item_stream (outputs yielded for a
stream of requests) and get_runner_item_output_for_status (the output posted
with a failure). A subclass that leaves one of them out cannot be
constructed.

Construct the subclass once with the runner's ids and credentials:

    runner = MyRunner(runner_id, nodepool_id, compute_cluster_id,
                      user_id=None, check_runner_exists=True,
                      base_url=DEFAULT_BASE_URL, pat=None, token=None,
                      num_parallel_polls=4, health_check_port=8080,
                      **runner_fields)

runner_id, nodepool_id and compute_cluster_id name a runner registered on
the platform. user_id defaults to VANTOREL_USER_ID; pat and token to
VANTOREL_PAT and VANTOREL_SESSION_TOKEN. num_parallel_polls is the number
of poll threads, which call the hooks concurrently. Further keyword
arguments are fields of the runner's Runner message. Construction connects
to the platform and, on the main thread, installs stop() as the SIGTERM
handler.

Then call runner.start(): it serves work in the calling thread and returns
once the runner has stopped. stop(), SIGTERM or the interpreter's exit ends
it.)";

void define_runner(py::module_ &m) {
    py::define_abstract_method_type(m, "_abstractmethod");
    const py::PythonImports &imports = py::python_imports();

    // Each doc begins with the hook's signature, which help() and
    // inspect.signature() show.
    auto hook = [&m](const char *name, std::string message, const char *arg, const char *doc) {
        return py::abstract_method(
            m, "BaseRunner", name,
            [message](py::object, py::object) -> py::object {
                py::raise(PyExc_NotImplementedError, message);
            },
            py::arg(arg), py::doc(doc));
    };
    // The hooks are abstract, so they must be in the namespace when the
    // metaclass builds the class.
    py::dict ns;
    ns["__doc__"] = kRunnerDoc;
    ns["get_runner_item_output_for_status"] = hook(
        "get_runner_item_output_for_status", "get_runner_item_output_for_status() not implemented",
        "status", R"(get_runner_item_output_for_status($self, status)
--

Return the output to post with a failure, given its status.

Called on a poll thread each time the runner posts a failure (a hook that
raised, for one; also a failure before any item has arrived), with a Status
whose code is RUNNER_PROCESSING_FAILED and whose description, details and
stack_trace tell what failed. Return a new RunnerItemOutput that carries
that status, typically as its multi_output_response.status; it is posted
unchanged beside the status.)");
    ns["runner_item_predict"] =
        hook("runner_item_predict", "runner_item_predict() not implemented", "request",
             R"(runner_item_predict($self, request)
--

Run the model on a RunnerItem and return one RunnerItemOutput.

Called on a poll thread for each UNARY_UNARY work item, once per chunk of
at most max_batch_inputs inputs (each chunk a RunnerItem with the item's
other fields); the outputs of later chunks are appended to the first one's
multi_output_response.outputs. An auto-annotation task also calls it once
per video frame, on its own thread. What it raises fails the item.)");
    ns["runner_item_generate"] =
        hook("runner_item_generate", "runner_item_generate() not implemented", "request",
             R"(runner_item_generate($self, request)
--

Run the model on a RunnerItem and yield RunnerItemOutput messages.

Called on a poll thread for each UNARY_STREAMING work item, once per chunk
of at most max_batch_inputs inputs; return an iterator (a generator is the
usual one). Outputs are posted as they are yielded, never truncated; the
iterators of several chunks are advanced in turn, and what they yield in
one round is posted as one output. What it raises, also while it is
iterated, fails the item.)");
    ns["runner_item_stream"] =
        hook("runner_item_stream", "runner_item_stream() not implemented", "request_iterator",
             R"(runner_item_stream($self, request_iterator)
--

Consume a stream of RunnerItem requests and yield RunnerItemOutput messages.

Called on a poll thread once for each STREAMING_STREAMING work call, with
an iterator over the call's RunnerItem requests in arrival order, the one
that announced the item first; it ends when the call's requests end. The
requests are neither chunked nor counted against max_batch_inputs.
Each output is posted as soon as it is yielded, never truncated. What it
raises fails the item.)");

    // Bases in this order put BaseClient first in the method order; ABCMeta as metaclass enforces
    // the abstract hooks.
    py::PyClass cls(m, "BaseRunner",
                     py::make_tuple(m.attr("BaseClient"_id), m.attr("HealthProbeRequestHandler"_id),
                                    imports.abc_abc),
                     ns, imports.abc_abc_meta);
    // num_parallel_polls defaults to 4 and, with VANTOREL_MAX_BATCH_SIZE unset, so does
    // max_batch_inputs.
    cls.def_init(&init, py::arg("runner_id"), py::arg("nodepool_id"),
                 py::arg("compute_cluster_id"), py::arg("user_id") = py::none(),
                 py::arg("check_runner_exists") = true,
                 py::arg("base_url") = m.attr("DEFAULT_BASE_URL"_id), py::arg("pat") = py::none(),
                 py::arg("token") = py::none(), py::arg("num_parallel_polls") = 4,
                 py::arg("health_check_port") = 8080,
                 "Initialise the runner; help(BaseRunner) tells what each argument does.");
    // Methods added after the class is built are concrete, so they need not be in the namespace
    // the metaclass saw.
    add_connection_methods(cls);
    add_lifecycle_methods(cls);
    add_init_process_method(cls);
    cls.def_property(
        "admission_control_backoff",
        [](py::object) -> py::object { return module().attr("TIME_BEFORE_RETRY"_id); },
        py::doc(R"(admission_control_backoff($self)
--

Seconds that a poll thread refused admission waits before it asks again.

check_admission() refused it; the base version gives TIME_BEFORE_RETRY
(1.0). Override it with a property of your own.)"));
    cls.def("check_admission", &check_admission, R"(check_admission($self)
--

Return whether this runner takes new work now; override it to add your own.

Each poll thread but the first asks it before it asks the platform for
work, and on False waits admission_control_backoff seconds and asks again;
the first poll thread always takes work. The base version returns True
unless the health-probe server is running, and then whether
HealthProbeRequestHandler.is_ready is set.)");
    add_work_loop_method(cls);
    add_truncation_method(cls);
    // Python calls __getattr__ only after normal lookup fails, so real attributes and methods are
    // never shadowed by Runner message fields.
    cls.def("__getattr__", &getattr_fallback, py::arg("name"));
    // str(runner) gives the describe() text listing the Runner message fields.
    cls.def("__str__", &describe);
}

}  // namespace vantorel::base_runner
