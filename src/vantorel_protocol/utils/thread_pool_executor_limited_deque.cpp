// vantorel_protocol.utils.thread_pool_executor_limited_deque: a thread pool
// behind a bounded first-in-first-out queue of pending calls.
//
// A daemon consumer thread feeds the inner standard pool one call at a time,
// and only while a worker is free, so the pending queue holds the whole
// backlog. When the queue is full, a submit either waits for room (BLOCK) or
// drops the oldest pending call (any other policy), telling the owner
// through its callbacks.
//
// The state lives in ordinary instance attributes (the deque, the re-entrant
// lock and its condition, the running count and the shutdown flag): the
// owning task and the frame-drop controller read the same objects that the
// code below works on. The lock is the interpreter's, since the block
// callback runs while it is held and no C++ mutex may be held across a call
// into Python; the interpreter's own lock and condition release the GIL
// while they wait.
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/imports.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vantorel::utils {

namespace {

using namespace pybind11::literals;

// Start of the message with which the interpreter's thread pools refuse work
// once they, or the interpreter, have begun to shut down.
constexpr const char *kPoolShutDownText = "cannot schedule new futures after";

// The attribute and method names used on every call, made once: a lookup by
// C string would build a new str object each time.
struct Names {
    py::str pending_queue = py::interned("_pending_queue");
    py::str lock = py::interned("_lock");
    py::str condition = py::interned("_condition");
    py::str shutdown_flag = py::interned("_shutdown");
    py::str max_workers = py::interned("_max_workers");
    py::str max_queue_size = py::interned("_max_queue_size");
    py::str running_futures = py::interned("_running_futures");
    py::str queue_full_behavior = py::interned("_queue_full_behavior");
    py::str block_callback = py::interned("_block_callback");
    py::str drop_callback = py::interned("_drop_callback");
    py::str executor = py::interned("_executor");
    py::str inner_shut_down = py::interned("_inner_shut_down");
    py::str future_done_callback = py::interned("_future_done_callback");
    py::str wait_timeout = py::interned("_condition_wait_timeout_seconds");
    py::str wait = py::interned("wait");
    py::str notify = py::interned("notify");
    py::str notify_all = py::interned("notify_all");
    py::str append = py::interned("append");
    py::str popleft = py::interned("popleft");
    py::str submit = py::interned("submit");
    py::str add_done_callback = py::interned("add_done_callback");
};

// What the methods share: the module (its wait time-out and the names it
// imported are read when used, so a test can shorten the waits or replace
// the inner pool), the BLOCK member of the policy enum and the names.
struct Context {
    py::module_ module;
    py::object block;
    Names names;
};

// An executor instance, seen through its attributes.
class Executor {
public:
    Executor(const Context &ctx, py::handle self) : ctx_(ctx), n_(ctx.names), self_(self) {}

    bool can_consume() const {
        return pending() > 0 && py::compare(py::int_(running()), self_.attr(n_.max_workers), Py_LT);
    }

    // Drops the oldest pending job; called with the lock held, which is let
    // go around the drop callback so that the callback may use the executor.
    void drop_one() const {
        py::object job = queue().attr(n_.popleft)();
        py::without_lock(condition(), [&] { drop(job); });
    }

    void submit(py::object fn, py::tuple args, py::dict kwargs) const {
        py::object cond = condition();
        py::with_lock(cond, [&] {
            while (queue_full() && !shut_down()) {
                // The policy is read on every pass: the owner may change it
                // while a submit waits.
                if (py::compare(self_.attr(n_.queue_full_behavior), ctx_.block, Py_EQ)) {
                    py::object callback = self_.attr(n_.block_callback);
                    if (py::truthy(callback)) callback(fn, args, kwargs);
                    wait(cond);
                } else {
                    drop_one();
                }
            }
            if (shut_down()) py::raise(PyExc_RuntimeError, "Cannot submit new work after shutdown");
            queue().attr(n_.append)(py::make_tuple(fn, args, kwargs));
            cond.attr(n_.notify)();
        });
    }

    // The consumer thread's body: hands pending jobs to the inner pool, one
    // per free worker, until the executor is shut down and the queue empty.
    // It may run a job itself (see hand_over), so nothing of its frames owns
    // a reference while a job runs.
    void consume() const {
        for (;;) {
            py::object job;
            {
                py::object cond = condition();
                job = py::with_lock(cond, [&]() -> py::object {
                    while (!can_consume()) {
                        if (shut_down() && pending() == 0) return py::none();
                        wait(cond);
                    }
                    py::object taken = queue().attr(n_.popleft)();
                    add_running(1);
                    return taken;
                });
            }
            bool refused_at_exit = false;
            if (job.is_none() || !hand_over(job, refused_at_exit)) return;
            if (refused_at_exit) run_here(job.release().ptr());
        }
    }

    void future_done() const {
        py::object cond = condition();
        py::with_lock(cond, [&] {
            add_running(-1);
            cond.attr(n_.notify_all)();
        });
    }

    void shutdown(py::object wait, py::object cancel_futures) const {
        py::object cond = condition();
        py::with_lock(cond, [&] {
            self_.attr(n_.shutdown_flag) = true;
            if (py::truthy(cancel_futures)) {
                while (pending() > 0) drop_one();
            }
            cond.attr(n_.notify_all)();
        });
        if (py::truthy(wait)) self_.attr("_consumer_thread").attr("join")();
        // Recorded first: a refusal that this call causes is not the exit's.
        self_.attr(n_.inner_shut_down) = true;
        self_.attr(n_.executor).attr("shutdown")("wait"_a = wait,
                                                 "cancel_futures"_a = cancel_futures);
    }

    // True once idle; false when the event is set or `timeout` (seconds, or
    // none for no limit) has passed first.
    bool wait_until_idle(py::object stop_event, py::object timeout) const {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> deadline;
        if (!timeout.is_none()) {
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(timeout.cast<double>()));
        }
        py::object cond = condition();
        return py::with_lock(cond, [&] {
            while (pending() > 0 || running() > 0) {
                if (!stop_event.is_none() && py::truthy(stop_event.attr("is_set")())) return false;
                if (!deadline) {
                    wait(cond);
                    continue;
                }
                const std::chrono::duration<double> left = *deadline - Clock::now();
                if (left.count() <= 0) return false;
                const double slice = ctx_.module.attr(n_.wait_timeout).cast<double>();
                cond.attr(n_.wait)(std::min(slice, left.count()));
            }
            return true;
        });
    }

    std::size_t pending_queue_size() const {
        return py::with_lock(self_.attr(n_.lock), [&] { return pending(); });
    }

    bool is_shutdown() const {
        return py::with_lock(self_.attr(n_.lock), [&] { return shut_down(); });
    }

private:
    py::object condition() const { return self_.attr(n_.condition); }
    py::object queue() const { return self_.attr(n_.pending_queue); }
    std::size_t pending() const { return py::len(queue()); }
    bool shut_down() const { return py::truthy(self_.attr(n_.shutdown_flag)); }
    bool queue_full() const {
        return py::compare(py::int_(pending()), self_.attr(n_.max_queue_size), Py_GE);
    }

    long running() const { return self_.attr(n_.running_futures).cast<long>(); }
    void add_running(long delta) const { self_.attr(n_.running_futures) = running() + delta; }

    // Waits on the held condition for at most the module's wait time-out;
    // every caller tests its own condition again afterwards.
    void wait(py::handle cond) const { cond.attr(n_.wait)(ctx_.module.attr(n_.wait_timeout)); }

    // Passes a job that will never run to the drop callback, if there is one.
    void drop(py::handle job) const {
        py::object callback = self_.attr(n_.drop_callback);
        if (py::truthy(callback)) callback(job[py::int_(0)], job[py::int_(1)], job[py::int_(2)]);
    }

    // The done callback of a handed-over job. A shutdown that cancels the
    // futures still queued in the inner pool takes jobs that were never run:
    // they go to the drop callback, as pending ones do, before the running
    // count falls and an idle wait may return.
    py::object done_callback(py::handle job) const {
        auto taken = py::reinterpret_borrow<py::object>(job);
        // Objects, not attribute accessors: an accessor would read the
        // attributes later through self_, a borrowed handle, after the
        // executor may have been freed.
        py::object drop_callback = self_.attr(n_.drop_callback);
        py::object finished = self_.attr(n_.future_done_callback);
        return py::cpp_function([taken, drop_callback, finished](py::handle future) {
            std::optional<py::error_already_set> failure;
            try {
                if (py::truthy(drop_callback) && py::truthy(future.attr("cancelled")())) {
                    drop_callback(taken[py::int_(0)], taken[py::int_(1)], taken[py::int_(2)]);
                }
            } catch (py::error_already_set &e) {
                failure = std::move(e);
            }
            finished(future);
            if (failure) throw std::move(*failure);
        });
    }

    // Gives one job to the inner pool; false when the consumer is to end.
    // When the pool refuses it because the interpreter is exiting while it
    // still waits for non-daemon threads, sets `refused_at_exit` instead and
    // leaves the job to the caller.
    bool hand_over(py::handle job, bool &refused_at_exit) const {
        py::object future;
        try {
            future = self_.attr(n_.executor)
                         .attr(n_.submit)(job[py::int_(0)], *job[py::int_(1)], **job[py::int_(2)]);
            future.attr(n_.add_done_callback)(done_callback(job));
            return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            const bool pool_shut_down =
                e.matches(PyExc_RuntimeError) &&
                py::str(e.value()).cast<std::string>().rfind(kPoolShutDownText, 0) == 0;
            // The interpreter's pools take no work once their exit hook has
            // run, but the interpreter still waits for the non-daemon threads
            // (a task's worker), which go on submitting and waiting for their
            // jobs: until they have ended, the consumer runs the jobs itself.
            // Any refusal that shutdown() did not cause counts, whatever its
            // wording: a pool whose worker had started has been marked shut
            // down by that worker, and refuses "after shutdown" rather than
            // "after interpreter shutdown".
            if (!future && pool_shut_down && py::exit_started() && !py::threads_joined() &&
                !py::truthy(self_.attr(n_.inner_shut_down))) {
                refused_at_exit = true;
                return true;
            }
            // A job the pool never took will not run: it goes to the drop
            // callback like the jobs still pending.
            abandon(future ? py::none() : py::reinterpret_borrow<py::object>(job), e);
            // A pool that refuses because it, or the interpreter, is shutting
            // down is the end of the consumer's work, not a fault.
            if (pool_shut_down) return false;
            throw;
        }
    }

    // Runs `job` (taken over) on this thread, then completes it as the pool
    // would; its result and any error are dropped, as the pool's future,
    // which nobody reads, would keep them.
    void run_here(PyObject *job) const {
        PyObject *result = PyObject_Call(PyTuple_GET_ITEM(job, 0), PyTuple_GET_ITEM(job, 1),
                                         PyTuple_GET_ITEM(job, 2));
        if (result == nullptr) PyErr_Clear();
        Py_XDECREF(result);
        Py_DECREF(job);
        future_done();
    }

    // After a failed hand-over: gives back the running slot, drops the job
    // (oldest first, before the pending ones) and shuts the executor down
    // with the pending jobs dropped. An error of these steps carries the
    // hand-over error as its context, as an except clause would chain it.
    void abandon(py::handle job, const py::error_already_set &handover) const {
        self_.attr(n_.future_done_callback)(py::none());
        std::exception_ptr callback_error;
        try {
            if (!job.is_none()) drop(job);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            chain_context(e, handover);
            callback_error = std::current_exception();
        }
        try {
            self_.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_Exception)) chain_context(e, handover);
            throw;
        }
        if (callback_error) std::rethrow_exception(callback_error);
    }

    // Attaches `context` at the end of the context chain of `error`, unless
    // it is already part of it.
    static void chain_context(const py::error_already_set &error,
                              const py::error_already_set &context) {
        py::handle cause = py::caught(context);
        py::handle tail = error.value();
        // Bounded: a chain that code built by hand may loop.
        for (int links = 0; links < 1000; ++links) {
            if (tail.is(cause)) return;
            py::object next =
                py::reinterpret_steal<py::object>(PyException_GetContext(tail.ptr()));
            if (!next) break;
            tail = next;  // kept alive by the chain that holds it
        }
        PyException_SetContext(tail.ptr(), cause.inc_ref().ptr());
    }

    const Context &ctx_;
    const Names &n_;
    py::handle self_;
};

// Executors still alive. Once the interpreter has joined the non-daemon
// threads, which may still have needed them, each one whose consumer still
// runs is shut down with its pending jobs dropped, and its consumer joined
// for a bounded time, before finalisation: no consumer is left inside the
// extension, and the exit does not wait for a backlog.
py::object shut_down_at_exit(py::handle executor) {
    py::object consumer = executor.attr("_consumer_thread");
    if (!py::truthy(consumer.attr("is_alive")())) return py::none();
    executor.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    return consumer;
}

void init(const Context &ctx, const py::LiveSet &live, py::object self, py::object max_workers,
          py::object max_queue_size, py::object queue_full_behavior, py::object block_callback,
          py::object drop_callback) {
    if (py::compare(max_queue_size, py::int_(1), Py_LT)) {
        py::raise(PyExc_ValueError, "max_queue_size must be greater than 0");
    }
    py::object threading = ctx.module.attr("threading");
    self.attr("_executor") = ctx.module.attr("ThreadPoolExecutor")("max_workers"_a = max_workers);
    self.attr("_pending_queue") = ctx.module.attr("deque")();
    self.attr("_lock") = threading.attr("RLock")();
    self.attr("_condition") = threading.attr("Condition")(self.attr("_lock"));
    self.attr("_shutdown") = false;
    self.attr("_consumer_thread") =
        threading.attr("Thread")("target"_a = self.attr("_consumer"), "daemon"_a = true);
    self.attr("_max_workers") = max_workers;
    self.attr("_max_queue_size") = max_queue_size;
    self.attr("_running_futures") = 0;
    self.attr("_queue_full_behavior") = queue_full_behavior;
    self.attr("_block_callback") = block_callback;
    self.attr("_drop_callback") = drop_callback;
    self.attr("_inner_shut_down") = false;
    live.add(self);
    self.attr("_consumer_thread").attr("start")();
}

py::object define_queue_full_behavior(py::module_ &m) {
    py::object enum_type = m.attr("Enum");
    py::object metaclass = py::type::of(enum_type);
    py::str name("QueueFullBehavior");
    py::tuple bases = py::make_tuple(enum_type);
    // An enum's namespace is the one its metaclass prepares: it records the
    // members in declaration order.
    py::dict ns = metaclass.attr("__prepare__")(name, bases);
    ns["__doc__"] = "Behavior when the pending task queue is full.";
    ns["DROP"] = "drop";
    ns["BLOCK"] = "block";
    return py::PyClass(m, "QueueFullBehavior", bases, ns, metaclass).type();
}

}  // namespace

}  // namespace vantorel::utils

namespace vantorel::modules {

void exec_thread_pool_executor_limited_deque(py::module_ &m) {
    using utils::Context;
    using utils::Executor;
    using utils::Names;

    py::import_as(m, "threading", "threading");
    py::from_import(m, "collections", {"deque"});
    py::from_import(m, "concurrent.futures", {"ThreadPoolExecutor"});
    py::from_import(m, "enum", {"Enum"});

    py::object queue_full_behavior = utils::define_queue_full_behavior(m);
    m.attr("_condition_wait_timeout_seconds") = 3.0;

    const auto ctx =
        std::make_shared<const Context>(Context{m, queue_full_behavior.attr("BLOCK"), Names{}});
    const auto live =
        std::make_shared<const py::LiveSet>(py::ExitStep::stop_executors, &utils::shut_down_at_exit);

    py::dict ns;
    ns["__doc__"] = R"(A thread pool behind a bounded first-in-first-out queue of pending calls.

Arguments, all keyword-only:
  max_workers          the most calls that run at once, each on a thread
                       of an inner standard thread pool.
  max_queue_size       the most calls that wait for a worker; less than 1
                       raises ValueError.
  queue_full_behavior  what a submit() does when the queue is full: BLOCK
                       waits for room; any other value (DROP) drops the
                       oldest pending call.
  block_callback       block_callback(fn, args, kwargs), or None: called
                       with the executor's lock held before each wait of a
                       blocked submit(); keep it short.
  drop_callback        drop_callback(fn, args, kwargs), or None: called,
                       without the lock, for every call that will not run
                       (dropped by a full queue or by a cancelling
                       shutdown); it may use the executor.

A daemon thread started here hands the pending calls to the inner pool
one per free worker, so the queue holds the whole backlog. submit()
returns no future: a call's result and errors are discarded, so a call
reports its own failures. Every method is thread-safe; waits release the
GIL.)";
    py::PyClass(m, "ThreadPoolExecutorLimitedDeque",
                 py::make_tuple(py::python_imports().builtins_object), ns)
        .def_init(
            [ctx, live](py::object self, py::object max_workers, py::object max_queue_size,
                        py::object queue_full_behavior, py::object block_callback,
                        py::object drop_callback) {
                utils::init(*ctx, *live, std::move(self), std::move(max_workers),
                     std::move(max_queue_size), std::move(queue_full_behavior),
                     std::move(block_callback), std::move(drop_callback));
            },
            py::kw_only(), py::arg("max_workers"), py::arg("max_queue_size"),
            py::arg("queue_full_behavior") = ctx->block, py::arg("block_callback") = py::none(),
            py::arg("drop_callback") = py::none())
        // The instance and the callable are taken from the positional
        // arguments, so that keyword arguments named `self` or `fn` reach the job;
        // the doc gives help() the signature that this amounts to.
        .def("submit",
             [ctx](py::args args, py::kwargs kwargs) {
                 if (args.size() < 2) {
                     py::raise(PyExc_TypeError, "ThreadPoolExecutorLimitedDeque.submit() missing 1 "
                                                "required positional argument: 'fn'");
                 }
                 py::tuple rest = args[py::slice(2, static_cast<py::ssize_t>(args.size()), 1)];
                 Executor(*ctx, args[0]).submit(args[1], std::move(rest), std::move(kwargs));
             },
             R"(submit($self, fn, /, *args, **kwargs)
--

Queues the call fn(*args, **kwargs) and returns None.

When max_queue_size calls are already pending: under BLOCK, calls
block_callback and waits, blocking the caller, until there is room
(looking again at least every 3 seconds, and calling block_callback
again each time the queue is still full); under DROP, passes the oldest
pending call to drop_callback and queues this one. The policy is read on
each pass, so a change made while a submit waits applies to it.

Raises RuntimeError once shutdown() has begun, also in a submit that was
waiting; an error of a callback leaves submit() and the call is not
queued.)")
        .def(
            "shutdown",
            [ctx](py::handle self, py::object wait, py::object cancel_futures) {
                Executor(*ctx, self).shutdown(std::move(wait), std::move(cancel_futures));
            },
            py::arg("wait") = true, py::arg("cancel_futures") = false,
            R"(Refuses further submits, then shuts the inner pool down; returns None.

With cancel_futures, the pending calls go to drop_callback, oldest first,
instead of running, and so do calls handed to the inner pool that have not
started. With wait, blocks (without a time limit) until every call still
to run has been handed over and every running call has ended. With
neither, returns at once; calls still pending are then dropped through
drop_callback rather than run, as the inner pool takes no more.)")
        .def(
            "wait_until_idle",
            [ctx](py::handle self, py::object additional_stop_event, py::object timeout) {
                return Executor(*ctx, self).wait_until_idle(std::move(additional_stop_event),
                                                            std::move(timeout));
            },
            py::arg("additional_stop_event") = py::none(), py::arg("timeout") = py::none(),
            R"(Blocks until no call is pending or running, and returns True.

Returns False instead once additional_stop_event (a threading.Event, or
anything with is_set()) is set, or once timeout seconds have passed
(None: no limit). Setting the event wakes nobody: the wait notices it
within 3 seconds. An idle executor returns True at once; shutdown plays
no part.)")
        .def("get_pending_queue_size",
             [ctx](py::handle self) { return Executor(*ctx, self).pending_queue_size(); },
             R"(Returns the number of calls waiting for a worker.

A call handed to the inner pool no longer counts.)")
        .def("is_shutdown", [ctx](py::handle self) { return Executor(*ctx, self).is_shutdown(); },
             "Returns whether shutdown() has been called.")
        .def("_consumer", [ctx](py::handle self) { Executor(*ctx, self).consume(); })
        .def("_can_consume", [ctx](py::handle self) { return Executor(*ctx, self).can_consume(); })
        .def("_drop_one", [ctx](py::handle self) { Executor(*ctx, self).drop_one(); })
        .def(
            "_future_done_callback",
            [ctx](py::handle self, py::handle) { Executor(*ctx, self).future_done(); },
            py::arg("fut"));
}

}  // namespace vantorel::modules
