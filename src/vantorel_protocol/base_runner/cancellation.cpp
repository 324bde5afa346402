// Cancellation: the item-id context that model code reads, the one abort
// callback, the bounded abort pool and the window of recently aborted ids.
// The state is module-wide and serves every runner of the process.
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/base_runner/runner_view.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/names.hpp"

namespace vantorel::base_runner {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

// The number of recent ids the abort window remembers. The deque made in define_cancellation uses
// it as its maxlen, and record_abort uses it to evict from the set, so both containers stay the
// same size.
constexpr size_t kAbortWindow = 1000;
// At most this many abort callbacks run at once; further submissions wait in the pool's queue.
constexpr int kAbortWorkers = 4;

// rfind starting at position 0 can only match there, so this is a prefix test: "task-7" is true
// and "xtask-7" is false.
bool starts_with_task(const std::string &id) { return id.rfind("task-", 0) == 0; }

// The logger is looked up on the module at each call, so a patched logger is the one used. The
// argument is passed separately, so the logging call does the %-formatting.
void log(py::module_ &m, const char *level, const char *message, py::handle arg) {
    m.attr("logger"_id).attr(level)(message, arg);
}

// The pool is created lazily, under a lock, so two first aborts racing here share one pool. After
// shutdown_abort_executor sets the attribute back to None, the next call makes a fresh pool.
py::object get_abort_executor(py::module_ &m) {
    return py::with_lock(m.attr("_abort_executor_lock"_id), [&] {
        py::object executor = m.attr("_abort_executor"_id);
        if (executor.is_none()) {
            executor = py::python_imports().futures_thread_pool_executor(
                "max_workers"_a = kAbortWorkers, "thread_name_prefix"_a = "abort-");
            m.attr("_abort_executor"_id) = executor;
        }
        return executor;
    });
}

// wait=False keeps a stopping runner from blocking on callbacks that are still running. Calling
// this with no pool does nothing.
void shutdown_abort_executor(py::module_ &m) {
    py::with_lock(m.attr("_abort_executor_lock"_id), [&] {
        py::object executor = m.attr("_abort_executor"_id);
        if (executor.is_none()) return;
        executor.attr("shutdown"_id)("wait"_a = false);
        m.attr("_abort_executor"_id) = py::none();
    });
}

// Records the id in the window; false when it is there already.
bool record_abort(py::module_ &m, const py::str &item_id) {
    // The set gives fast membership tests and the deque keeps arrival order. Both change under one
    // lock so they always hold the same ids.
    return py::with_lock(m.attr("_recently_aborted_lock"_id), [&] {
        py::object ids = m.attr("_recently_aborted_ids"_id);
        py::object id_set = m.attr("_recently_aborted_ids_set"_id);
        if (id_set.contains(item_id)) {
            log(m, "debug", "Skipping duplicate abort for item_id %s", item_id);
            return false;
        }
        // The oldest id must leave the set before the deque's append pushes it out; otherwise it
        // would count as a duplicate forever. With a0..a999 held, adding b removes a0 from the
        // set, and the deque drops a0 itself.
        if (py::len(ids) >= kAbortWindow) id_set.attr("discard"_id)(ids[py::int_(0)]);
        ids.attr("append"_id)(item_id);  // the bounded deque drops its oldest id
        id_set.attr("add"_id)(item_id);
        return true;
    });
}

// Takes back an id whose abort never reached the pool, so that a repeated
// cancellation of it is not mistaken for a duplicate of an abort that ran.
void forget_abort(py::module_ &m, const py::str &item_id) {
    py::with_lock(m.attr("_recently_aborted_lock"_id), [&] {
        py::object id_set = m.attr("_recently_aborted_ids_set"_id);
        if (!id_set.contains(item_id)) return;
        id_set.attr("discard"_id)(item_id);
        m.attr("_recently_aborted_ids"_id).attr("remove"_id)(item_id);
    });
}

// The callback is read under its lock once, so a registration made later does not change this
// abort. Empty ids are ignored. An id is recorded before submission, so a second cancellation of
// it is skipped while it stays in the window.
void trigger_abort(py::module_ &m, py::object runner, py::str item_id) {
    py::object callback =
        py::with_lock(m.attr("_abort_callback_lock"_id), [&] { return m.attr("_abort_callback"_id); });
    auto id = item_id.cast<std::string>();
    if (id.empty()) return;
    // With no callback registered, only a "task-" item has anything to do, namely stopping its
    // task.
    if (callback.is_none() && !starts_with_task(id)) return;
    if (!record_abort(m, item_id)) return;
    log(m, "info", "Abort item id '%s'", item_id);
    // If submit raises, the id is taken back out of the window before the error propagates, so the
    // same id can be retried later.
    try {
        get_abort_executor(m).attr("submit"_id)(m.attr("_run_abort"_id), runner, item_id, callback);
    } catch (py::error_already_set &) {
        forget_abort(m, item_id);
        throw;
    }
}

// Stops the auto-annotation task that a "task-" item belongs to, when the
// task table still holds it under that very item id.
void stop_task_of_item(py::module_ &m, py::handle runner, const py::str &item_id) {
    // The task table is keyed by task id, so the item id is first mapped to one.
    py::object task_id = m.attr("extract_task_id_from_runner_item_id"_id)(item_id);
    const RunnerView view(runner);
    // The runner's tasks lock is held across the lookup, pop and stop, so no other thread can swap
    // the entry in between.
    py::with_lock(view.tasks_lock(), [&] {
        py::object tasks = view.tasks();
        if (!tasks.contains(task_id)) return;
        py::object task = tasks[task_id];
        py::object task_item_id = task.attr("item_id"_id);
        // The task is stopped only if it still serves this very item. A task id that now serves
        // another item is left running, with a warning.
        if (task_item_id.equal(item_id)) {
            log(m, "info", "Stopping auto-annotation task '%s'", task_id);
            tasks.attr("pop"_id)(task_id);
            task.attr("stop"_id)("wait"_a = false);
        } else {
            m.attr("logger"_id).attr("warning"_id)(
                "Ignoring request to stop auto-annotation task with ID '%s' because "
                "cancellation item_id %s does not match current task item_id %s.",
                task_id, item_id, task_item_id);
        }
    });
}

// This runs on a pool thread: the task stop first, then the callback. An Exception from either is
// logged, so one failing does not skip the other.
void run_abort(py::module_ &m, py::object runner, py::str item_id, py::object callback) {
    if (starts_with_task(item_id.cast<std::string>())) {
        try {
            stop_task_of_item(m, runner, item_id);
        } catch (py::error_already_set &e) {
            // BaseException subclasses that are not Exception, such as SystemExit, are not
            // swallowed here.
            if (!e.matches(PyExc_Exception)) throw;
            m.attr("logger"_id).attr("warning"_id)(
                "Stopping auto-annotation task raised exception for item_id %s", item_id,
                "exc_info"_a = py::caught(e));
        }
    }
    if (callback.is_none()) return;
    try {
        callback(item_id);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        m.attr("logger"_id).attr("warning"_id)("Abort callback raised exception for item_id %s", item_id,
                                         "exc_info"_a = py::caught(e));
    }
}

}  // namespace

// The call goes through the module attribute, so a patched _trigger_abort is the one that runs.
void trigger_abort(py::handle runner, py::handle item_id) {
    module().attr("_trigger_abort"_id)(runner, item_id);
}

bool recently_aborted(py::handle item_id) {
    py::module_ m = module();
    // Nothing aborted yet: no lock needed, since an abort recorded just after
    // this read is missed by a check under the lock just the same.
    if (py::len(m.attr("_recently_aborted_ids_set"_id)) == 0) return false;
    return py::with_lock(m.attr("_recently_aborted_lock"_id),
                         [&] { return m.attr("_recently_aborted_ids_set"_id).contains(item_id); });
}

py::object current_item_id() { return module().attr("_item_id_context"_id).attr("get"_id)(); }

// The C API path is used only for an exact ContextVar. A replaced object, such as a test's double,
// gets its own set method instead.
void set_current_item_id(py::handle item_id) {
    py::object context = module().attr("_item_id_context"_id);
    if (!PyContextVar_CheckExact(context.ptr())) {
        context.attr("set"_id)(item_id);
        return;
    }
    // Set twice an item: without a bound method and an argument tuple each time.
    PyObject *token = PyContextVar_Set(context.ptr(), item_id.ptr());
    // PyContextVar_Set returns NULL with the error set. The token is dropped, so the value is
    // never reset through it.
    if (token == nullptr) throw py::error_already_set();
    Py_DECREF(token);
}

void define_cancellation(py::module_ &m) {
    const py::PythonImports &imports = py::python_imports();

    // Its default is None, so get_item_id gives None on any thread that never set it.
    m.attr("_item_id_context"_id) =
        imports.contextvars_context_var("item_id", "default"_a = py::none());
    m.def(
        "_default_abort_callback",
        [m](py::object item_id) mutable {
            log(m, "info", "Item %s was cancelled, but abort callback not implemented for this model",
                item_id);
        },
        py::arg("item_id"));
    // Until a registration replaces it, every cancellation reaches this logging callback.
    m.attr("_abort_callback"_id) = m.attr("_default_abort_callback"_id);
    m.attr("_abort_callback_lock"_id) = imports.threading_lock();
    m.attr("_abort_executor"_id) = py::none();
    m.attr("_abort_executor_lock"_id) = imports.threading_lock();
    // The maxlen matches kAbortWindow, so the deque's own drop and record_abort's set discard
    // agree on which id leaves.
    m.attr("_recently_aborted_ids"_id) = imports.collections_deque("maxlen"_a = kAbortWindow);
    m.attr("_recently_aborted_ids_set"_id) = py::set();
    m.attr("_recently_aborted_lock"_id) = imports.threading_lock();

    py::def_documented(
        m, "get_item_id", [m]() mutable { return m.attr("_item_id_context"_id).attr("get"_id)(); },
        R"(get_item_id()
--

Return the id of the work item this thread is serving, or None.

On the poll thread that serves a work item, in the hooks called for it,
it is the item's id (RunnerItem.id); on every other thread (threads that
the model starts, the abort callback's, an auto-annotation task's) it is
None. Pass it to the inference backend as its request id, so that the
abort callback, which receives the same id, can abort exactly that
request.)");
    py::def_documented(
        m, "register_item_abort_callback",
        [m](py::object callback) mutable {
            // Registration takes the same lock that trigger_abort reads the callback under.
            py::with_lock(m.attr("_abort_callback_lock"_id),
                           [&] { m.attr("_abort_callback"_id) = callback; });
        },
        py::arg("callback"), R"(register_item_abort_callback(callback)
--

Register callback(item_id) to be called for each cancelled work item.

It replaces the one registered before (by default, one that only logs the
cancellation); None turns callbacks off (a cancelled "task-" item's task
is still stopped). Register it once while the model initialises. It is
called on an abort thread, never on the thread serving the item, possibly
on several threads at once for different ids: make it thread-safe. It
runs once per id among the last 1000 ids aborted; an id cancelled again
after 1000 others runs it again. Returns None.)");
    m.def("_get_abort_executor", [m]() mutable { return get_abort_executor(m); });
    py::def_documented(
        m, "shutdown_abort_executor", [m]() mutable { shutdown_abort_executor(m); },
        R"(shutdown_abort_executor()
--

Shut the pool that runs the abort callback down, without waiting; returns None.

The next cancellation makes a new pool. BaseRunner.stop() calls it.)");
    m.def(
        "_trigger_abort",
        [m](py::object base_runner, py::str item_id) mutable {
            trigger_abort(m, std::move(base_runner), std::move(item_id));
        },
        py::arg("base_runner"), py::arg("item_id"));
    m.def(
        "_run_abort",
        [m](py::object base_runner, py::str item_id, py::object callback) mutable {
            run_abort(m, std::move(base_runner), std::move(item_id), std::move(callback));
        },
        py::arg("base_runner"), py::arg("item_id"), py::arg("callback"));
}

}  // namespace vantorel::base_runner
