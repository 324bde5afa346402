// Pieces of vantorel_protocol.base_runner, one file per concern; the module
// body in module.cpp calls them in the order the module defines its names.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <cstdint>
#include <optional>

namespace vantorel::base_runner {


inline constexpr const char *kModule = "vantorel_protocol.base_runner";

// The base_runner module (already in sys.modules while it loads), so that
// names read at use time see what a test patched on it.
inline py::module_ module() {
    static const py::handle name = py::interned(kModule).release();  // kept for the process
    return py::loaded_module(name);
}

// Field names of the platform's messages, made once for the per-item and
// per-chunk paths of the work loop and the chunking.
struct Fields {
    py::str status = py::interned("status");
    py::str code = py::interned("code");
    py::str req_id = py::interned("req_id");
    py::str runner_items = py::interned("runner_items");
    py::str id = py::interned("id");
    py::str processing_info = py::interned("processing_info");
    py::str runner_method_type = py::interned("runner_method_type");
    py::str post_model_outputs_request = py::interned("post_model_outputs_request");
    py::str inputs = py::interned("inputs");
    py::str multi_output_response = py::interned("multi_output_response");
    py::str outputs = py::interned("outputs");
};
inline const Fields &fields() { return py::names_of<Fields>(); }

void define_settings(py::module_ &m);
void define_suppress_logging_io_error(py::module_ &m);
void define_cancellation(py::module_ &m);
void define_semaphore(py::module_ &m);
// semaphore.cpp: `semaphore.acquire(n)` and `semaphore.release(n)`.
void acquire_permits(py::handle semaphore, std::int64_t n);
void release_permits(py::handle semaphore, std::int64_t n);
void define_chunking(py::module_ &m);
void define_control_connection(py::module_ &m);
void define_runner(py::module_ &m);
namespace work_loop {
void define_work_loop(py::module_ &m);
}

// Methods of BaseRunner, grouped by concern, added in class order.
void add_connection_methods(py::PyClass &cls);
void add_lifecycle_methods(py::PyClass &cls);
void add_init_process_method(py::PyClass &cls);
void add_truncation_method(py::PyClass &cls);
void add_work_loop_method(py::PyClass &cls);

// What the files of base_runner call on each other. A method of the runner
// is called on the instance (a subclass or a test may replace it); a module
// name is looked up on the module at use time for the same reason.

// connection.cpp: `_update_stub`, `_register_stream`, `_unregister_stream`,
// and the renewal of the connection-error budget when a work call received a
// response.
void update_stub(py::handle runner);
void update_stub(py::handle runner, py::handle current_active_stub);
void register_stream(py::handle runner, py::handle call);
void unregister_stream(py::handle runner, py::handle call);
void connection_answered(py::handle runner);
// Whether `e` is how a call of a stopping runner ends once the stop has
// cancelled it (CANCELLED): the stop's own doing, neither an error to log
// nor a broken connection to rebuild.
bool cancelled_by_stop(py::handle runner, const py::error_already_set &e);

// lifecycle.cpp: `_task_runner_item_ids`, `force_stop`, and the runner's
// stop at exit.
py::object task_runner_item_ids(py::handle runner);
void force_stop(py::handle runner);
void register_exit_stop(py::handle runner);
// What a signal's disposition `disposition` (as signal.getsignal gives it)
// would do, for a handler that stands in front of it: the default ends the
// process as killed by the signal; anything else is left as it is.
void act_as_disposition(py::handle disposition, py::handle signum);
// Notes the init-process clean-up's SIGTERM handler and the one it replaced,
// so that a forked child gets the host's own back.
void note_clean_up_handler(py::handle handler, py::handle replaced);

// work_loop/drain.cpp: the calls whose item has its answer, and their drains.
namespace work_loop {
// Whether `call`'s item has its answer: the stop cancels it only through
// end_drains, once the answer has gone out.
bool answer_pending(py::handle call);
// Ends the drains of `runner`'s calls: waits (when `wait_for_answers`) until
// what each hook gave has gone out, `_ANSWER_WAIT_SECONDS` at most without
// progress, cancels every answered call, and joins the drain threads once
// none drains.
void end_drains(py::handle runner, bool wait_for_answers);
// Whether an answer that made no progress was given up in this process (its
// call cancelled, its write perhaps stuck in the transport).
bool answer_given_up();
}  // namespace work_loop

// poll_loop.cpp: `_calls_in_flight`, the work calls of this process whose
// pass has ended but whose call has not.
py::object calls_in_flight();

// truncation.cpp: `_truncate_runner_item_output`. `fits` is true when the
// method measured the output and found it within the limit (nothing cut, a
// multi_output_response present, the same object handed back), so the
// caller need not serialize it once more to know. `size` is the serialized
// size when BaseRunner's own method found the output within the limit, else
// 0 (an override measures nothing that the caller can see).
struct TruncatedOutput {
    py::object output;
    bool fits = false;
    std::int64_t size = 0;
};
TruncatedOutput truncate_output(py::handle runner, py::handle output);

// cancellation.cpp: `_trigger_abort`, the recently-aborted window's check
// and the item-id context behind get_item_id().
void trigger_abort(py::handle runner, py::handle item_id);
bool recently_aborted(py::handle item_id);
py::object current_item_id();
void set_current_item_id(py::handle item_id);

// chunking.cpp: the chunks of an item, made one at a time as they are asked
// for: the item itself when it is not split, else copies of it each holding
// at most `max_batch_inputs` of its inputs. After an error there are no more.
class Chunks {
public:
    Chunks(py::object req, py::object max_batch_inputs);
    // The next chunk, or nullopt once there is none left.
    std::optional<py::object> next();
    // The number of inputs of the chunk that next() returned last.
    size_t inputs() const { return inputs_; }

private:
    enum class State { kStart, kChunking, kDone };
    std::optional<py::object> produce();
    void build_template();

    py::object req_, limit_;
    py::object template_;
    State state_ = State::kStart;
    size_t count_ = 0;
    long long step_ = 0;
    long long offset_ = 0;
    size_t inputs_ = 0;
};

// messages.cpp: a hook's wrong answer, as a TypeError that names the hook
// and what it gave ("runner_item_generate yielded int; expected
// RunnerItemOutput"), so that the item's failure and its log say whose answer
// was wrong; chained to `cause` when given. `verb`: "returned" or "yielded".
[[noreturn]] void raise_wrong_answer(py::handle value, const char *hook, const char *verb,
                                     const std::string &expected, py::handle cause = py::handle());
// `value` unchanged when it is a RunnerItemOutput, else its wrong answer.
py::handle expect_runner_item_output(py::handle value, const char *hook, const char *verb);

// The lazy sequence of process_chunked_request, and an integer setting as a
// 64-bit C++ integer (nullopt when it lies outside).
py::object chunked_request(py::object req, py::object max_batch_inputs, py::object func);
std::optional<long long> to_int64(py::handle value);
// The same, raising a ValueError that names `name` and the value when it
// does not fit.
long long batch_limit(py::handle value, const char *name = "max_batch_inputs");

}  // namespace vantorel::base_runner
