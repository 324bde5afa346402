// The poll threads: _long_poll_loop starts them; each runs passes, one work
// item per ProcessRunnerItems call, until the runner stops.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "native/heap_thresholds.hpp"
#include "vantorel_protocol/py/env.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/forked_child.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/signals.hpp"
#include "vantorel_protocol/py/traceback.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/native_iterator.hpp"
#include "vantorel_protocol/utils/buffered_stream.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

namespace vantorel::base_runner {

using namespace py::name_literals;

namespace {

// The process whose calls `_calls_in_flight` holds (GIL-guarded).
pid_t in_flight_owner = 0;

}  // namespace

py::object calls_in_flight() {
    py::module_ m = module();
    py::object in_flight = m.attr("_calls_in_flight"_id);
    const pid_t here = py::this_process();
    if (in_flight_owner != here) {
        // A forked child's copy holds its parent's calls: the child neither
        // touches them nor lets go of them (their release would run gRPC's
        // code against locks of the parent's threads), and starts a set of
        // its own.
        in_flight.release();
        in_flight = py::set();
        m.attr("_calls_in_flight"_id) = in_flight;
        in_flight_owner = here;
    }
    return in_flight;
}

}  // namespace vantorel::base_runner

namespace vantorel::base_runner::work_loop {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

[[noreturn]] void exit_now(int status) {
    py::python_imports().os_module.attr("_exit"_id)(status);
    throw std::logic_error("os._exit returned");
}

// The first response, then the rest of the reader.
class Prepend {
public:
    Prepend(py::object first, py::object rest) : first_(std::move(first)), rest_(std::move(rest)) {}

    py::object next() {
        if (!first_.is_none()) {
            py::object value = std::move(first_);
            first_ = py::none();
            return value;
        }
        auto value = py::try_next(rest_);
        if (!value) throw py::stop_iteration();
        return *value;
    }

private:
    py::object first_, rest_;
};

// What a pass holds, for its failure handling and clean-up.
struct PassState {
    std::shared_ptr<Pass> pass;
    py::object current_stub = py::none();
    py::object reader = py::none();
    py::object peek = py::none();     // what serve_item reads the call's responses from
    py::object entered = py::none();  // the stream wrapper entered around those reads, if any
    py::object outputs = py::none();
    py::object item = py::none();
};

py::object item_id_of(const PassState &state) {
    return state.item.is_none() ? py::str("") : py::str(state.item.attr("id"_id));
}

// Keeps a finished pass's call referenced until it is done: the client
// library cancels a call whose object is collected, which would drop outputs
// still queued on its request side. An answered call leaves the stop's
// concern at the same moment.
void keep_until_done(py::handle call, bool answered) {
    if (py::bool_(call.attr("done"_id)())) {
        if (answered) answered_call_ended()(call);
        return;
    }
    py::object in_flight = calls_in_flight();
    in_flight.attr("add"_id)(call);
    call.attr("add_done_callback"_id)(answered ? answered_call_ended() : py::object(in_flight.attr("discard"_id)));
}

// The model's next output. The model's code runs with signals going through,
// as it would without the runner, so that Ctrl-C still interrupts it.
std::optional<py::object> next_output(PassState &state) {
    return py::without_signals_held([&] { return py::try_next(state.outputs); });
}

void close_outputs(PassState &state) {
    py::without_signals_held([&] { close_sequence(state.outputs); });
}

// After an abort: the item's remaining outputs and the call's remaining
// responses are read and dropped.
enum class AbortSeen { kByCallState, kInAbortedWindow };

void drain_after_abort(py::handle logger, PassState &state, AbortSeen how) {
    const char *suffix =
        how == AbortSeen::kInAbortedWindow ? " after abort detection" : " after abort";
    logger.attr("debug"_id)(py::str("Draining remaining output items from stream") + py::str(suffix));
    try {
        const RunnerView runner(state.pass->thread->runner);
        // The stop is looked at before every output, not once: a model that
        // streams until it is closed would otherwise hold the stop for good.
        for (;;) {
            if (runner.is_stop()) {
                // A stopping runner does not wait for outputs that nobody will
                // read: the model is told to end (GeneratorExit) instead.
                close_outputs(state);
                break;
            }
            if (!next_output(state)) break;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("debug"_id)("Exception while draining output stream",
                             "exc_info"_a = py::caught(e));
    }
    logger.attr("debug"_id)(py::str("Draining remaining request items") + py::str(suffix));
    drain_call(logger, *state.pass);
}

// From this size on, a post takes the library's sending thread milliseconds
// to serialize, and the next item's call starts only after its last byte.
constexpr std::int64_t kLargePostBytes = 4 << 20;
// The longest a poll thread waits for that thread to take its post: it takes
// it within a fraction of a millisecond unless its call has ended.
constexpr std::chrono::milliseconds kLargePostHandOff{2};

// Queues a unary post. A large one's serialization is what the next item
// waits for, so the poll thread lets the sending thread take the post before
// its own clean-up takes the GIL: that clean-up held a 16 MB post back by
// half a millisecond an item.
void queue_post(Pass &pass, py::object message, std::int64_t size) {
    pass.send_queue.attr("put"_id)(message);
    if (size < kLargePostBytes) return;
    // `message` stays referenced during the wait, so its address is its own.
    native::SendHandOff &sent = *pass.sent;
    py::without_gil([&] { sent.wait_taken(message.ptr(), kLargePostHandOff); });
}

// Posts one unary output, cut to the response size limit; an output that
// cannot be brought under the limit is posted as a failure, since the
// platform would refuse it.
void post_unary(py::module_ &m, PassState &state, py::handle value) {
    const RunnerView runner(state.pass->thread->runner);
    auto [cut, fits, measured] = truncate_output(runner.object(), value);
    py::object limit = setting("MAX_RUNNER_RESPONSE_SIZE"_id);
    // Serializing a large output to measure it costs as much as posting it:
    // an output the truncation already measured is not measured again.
    const std::int64_t size =
        fits ? measured : cut.is_none() ? 0 : cut.attr("ByteSize"_id)().cast<std::int64_t>();
    if (py::int_(size) > limit) {
        std::string details = "The output is " + std::to_string(size) +
                              " bytes after truncation, above the limit of " +
                              py::str(limit).cast<std::string>() + " bytes.";
        py::object status = m.attr("status_pb2"_id).attr("Status"_id)(
            "code"_a = m.attr("status_code_pb2"_id).attr("RUNNER_PROCESSING_FAILED"_id),
            "description"_a = "Output exceeds the maximum response size", "details"_a = details,
            "internal_details"_a = details);
        runner.logger().attr("error"_id)("Output of item %s is too large to post: %s",
                                      item_id_of(state), details);
        py::object output = runner.output_for_status(status);
        state.pass->send_queue.attr("put"_id)(output_message(runner, item_id_of(state), output, status));
        return;
    }
    answer_bytes(*state.pass, size);
    queue_post(*state.pass, output_message(runner, item_id_of(state), cut, success_status()), size);
}

void serve_item(py::module_ &m, PassState &state) {
    Pass &pass = *state.pass;
    const RunnerView runner(pass.thread->runner);
    py::object logger = runner.logger();
    auto first = py::try_next(state.peek);
    // Read once a pass: the output loop below tests every value against it.
    const py::object end_of_queue = m.attr("END_OF_QUEUE"_id);
    const bool extra = extra_logs();
    // No work (retry signal, cancelled item, time-out, ...), or the client's
    // request stream ended before the item: a quiet end of the pass.
    if (!first || first->is(end_of_queue)) return;
    const Fields &f = fields();
    py::object items = first->attr(f.runner_items);
    if (py::len(items) > 1) {
        std::string text = "More than one item is not supported currently. Please contact " +
                           setting("SUPPORT_ADDRESS"_id).cast<std::string>();
        py::raise(PyExc_Exception, text);
    }
    // The reader has just set this context unless the response carried an id of its own.
    py::object req_id = first->attr(f.status).attr(f.req_id);
    if (!req_id.equal(pass.context_req_id)) {
        call_with(m.attr("set_logger_context"_id),
                  {{"req_id", req_id}, {"orig_req_id", py::str(pass.orig_req_id)}});
    }
    state.item = items[py::int_(0)];
    native::begin_heap_work();
    py::object item_id = state.item.attr(f.id);
    set_current_item_id(item_id);
    py::object method = state.item.attr(f.processing_info).attr(f.runner_method_type);
    // The rest is read through the wrapper's __iter__, as a loop over it would.
    auto rest = py::reinterpret_steal<py::object>(PyObject_GetIter(state.peek.ptr()));
    if (!rest) throw py::error_already_set();
    py::object responses = py::NativeIterator<Prepend>::make(*first, std::move(rest));
    py::object types = m.attr("resources_pb2"_id);
    const bool takes_requests = method.equal(types.attr("STREAMING_STREAMING"_id));
    // Set before the hook runs: a stream hook written as a plain function reads its requests when called.
    pass.requests_unread = takes_requests;
    state.outputs = output_iterator(state.pass, method, responses);

    if (pass.debug) logger.attr("debug"_id)("Before stream iterator");
    double stream_started_at = pass.debug ? now() : 0;
    const bool is_streaming = takes_requests || method.equal(types.attr("UNARY_STREAMING"_id));
    py::object stream_status = is_streaming ? success_status() : py::object(py::none());
    const long long check_interval = 10;
    long long outputs_seen = 0;
    py::handle call = pass.call;
    bool aborted = false;
    while (auto value = next_output(state)) {
        ++outputs_seen;
        if (!value->is(end_of_queue)) {
            if (runner.is_stop()) {
                // What the hook gives once the runner stops is not posted: the
                // item keeps what it gave before (the stop lets it go out) and
                // the hook is closed; with nothing given, it gets no answer.
                if (pass.answer) {
                    close_outputs(state);
                    break;
                }
                // The stop cancels the call; this does too, should the stop not be there yet.
                call.attr("cancel"_id)();
            } else {
                // Given: from here on no stop cancels the call while it goes out.
                answer_given(pass, item_id, 1);
            }
        }
        // Once the runner stops, every value is checked: a stop must not
        // wait for the next tenth output of a slow stream.
        bool should_check =
            !is_streaming || outputs_seen % check_interval == 0 || runner.is_stop();
        // A cancelled call is done as well.
        if (should_check && py::bool_(call.attr("done"_id)())) {
            if (extra) logger.attr("debug"_id)("Protocol is done, stopping the stream loop.");
            if (py::bool_(item_id)) trigger_abort(runner.object(), item_id);
            drain_after_abort(logger, state, AbortSeen::kByCallState);
            aborted = true;
            break;
        }
        if (extra) logger.attr("debug"_id)("Posting result for item %s %s", item_id, describe(*value));
        if (value->is(end_of_queue)) {
            if (extra) logger.attr("debug"_id)("result was END_OF_QUEUE, breaking out of loop.");
            pass.send_queue.attr("put"_id)(end_of_queue);
            pass.request_side_ended = true;
            break;
        }
        if (is_streaming) {
            py::object message = output_message(runner, item_id, *value, stream_status);
            answer_bytes(pass, message.attr("ByteSize"_id)().cast<std::int64_t>());
            pass.send_queue.attr("put"_id)(message);
        } else {
            post_unary(m, state, *value);
        }
        if (py::bool_(item_id) && should_check && recently_aborted(item_id)) {
            logger.attr("debug"_id)(py::str("Item ") + py::str(item_id) +
                                 py::str(" found in recently aborted IDs, cancelling result stream"));
            call.attr("cancel"_id)();
            drain_after_abort(logger, state, AbortSeen::kInAbortedWindow);
            aborted = true;
            break;
        }
    }
    // A hook that gave nothing has its answer all the same: the end of its outputs.
    if (!aborted && !runner.is_stop()) answer_given(pass, item_id, 0);
    if (pass.debug) logger.attr("debug"_id)("Duration of stream iterator %f", now() - stream_started_at);
}

void open_and_serve(py::module_ &m, PassState &state) {
    Pass &pass = *state.pass;
    PollThread &thread = *pass.thread;
    const RunnerView runner(thread.runner);
    py::object logger = runner.logger();
    m.attr("clear_logger_context"_id)();
    pass.orig_req_id = new_request_id("runner-") + (thread.is_primary ? "-p" : "");
    py::str orig_req_id(pass.orig_req_id);
    call_with(m.attr("set_logger_context"_id), {{"req_id", orig_req_id}, {"orig_req_id", orig_req_id}});
    py::list metadata;
    metadata.append(py::make_tuple(m.attr("REQ_ID_METADATA_REQUEST_KEY"_id), pass.orig_req_id));
    metadata.append(runner.auth_helper().attr("metadata"_id)[py::int_(0)]);
    set_alive(true);
    pass.debug = debug_enabled(logger);
    if (pass.debug) {
        logger.attr("debug"_id)("Loop iteration: %d for thread %d", thread.passes_done, thread_ident());
    }
    pass.started_at = now();
    pass.send_queue = new_queue();
    state.current_stub = runner.stub();
    if (state.current_stub.is_none()) {
        // The first connection failed and nothing has replaced it yet.
        update_stub(runner.object(), py::none());
        pause(runner, setting("TIME_BEFORE_RETRY"_id));
        return;
    }
    pass.send_queue.attr("put"_id)(start_message(pass));
    py::object send_logger = extra_logs() ? py::object(m.attr("logger"_id)) : py::object(py::none());
    pass.call = call_with(state.current_stub.attr("ProcessRunnerItems"_id),
                          {send_iterator(pass.send_queue, send_logger, pass.sent)},
                          {{"metadata", metadata},
                           {"timeout", setting("REQUEST_STREAM_TOTAL_TIMEOUT"_id)},
                           {"wait_for_ready", py::bool_(false)}});
    pass.requests_unread = true;
    register_stream(runner.object(), pass.call);
    // A stop that took its snapshot of the registry just before this call was
    // registered would leave it running: cancel it here instead.
    if (runner.is_stop()) pass.call.attr("cancel"_id)();
    state.reader = receive_iterator(state.pass);
    py::object wrapper_class = m.attr("UnbufferedStream"_id);
    if (utils::is_own_unbuffered_stream_class(wrapper_class)) {
        // The package's own wrapper, with its own methods: the same reads
        // without its method calls.
        state.peek = utils::unbuffered_reading(state.reader);
        serve_item(m, state);
        return;
    }
    py::object wrapper = wrapper_class(state.reader);
    state.peek = state.entered = wrapper.attr("__enter__"_id)();
    try {
        serve_item(m, state);
    } catch (py::error_already_set &e) {
        // An error raised from C++ may carry no traceback yet.
        py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        py::object suppress = wrapper.attr("__exit__"_id)(e.type(), py::caught(e), trace);
        if (!py::bool_(suppress)) throw;
        return;
    }
    wrapper.attr("__exit__"_id)(py::none(), py::none(), py::none());
}

void post_failure(py::module_ &m, PassState &state, const py::error_already_set &error,
                  const char *description) {
    const RunnerView runner(state.pass->thread->runner);
    py::object status = failure_status(error, description);
    py::object output = runner.output_for_status(status);
    py::object message = output_message(runner, item_id_of(state), output, status);
    answer_given(*state.pass, item_id_of(state), 1);
    answer_bytes(*state.pass, message.attr("ByteSize"_id)().cast<std::int64_t>());
    state.pass->send_queue.attr("put"_id)(message);
}

void reconnect(PassState &state) {
    update_stub(state.pass->thread->runner, state.current_stub);
    pause(RunnerView(state.pass->thread->runner), setting("TIME_BEFORE_RETRY"_id));
}

// The failure handling of a pass. Returns true when the poll thread is to
// end (keyboard interrupt); throws what it passes on.
bool handle_failure(py::module_ &m, PassState &state, py::error_already_set &e) {
    PollThread &thread = *state.pass->thread;
    const RunnerView runner(thread.runner);
    py::object logger = runner.logger();
    if (e.matches(PyExc_KeyboardInterrupt)) {
        logger.attr("info"_id)("Worker thread interrupted, exiting.");
        // The call too when the interrupt came before the wrapper was
        // entered (during the first read's start): left open, its read would
        // hold the reader, and the exit that joins it, until its deadline.
        // What the hook gave still goes out: start() cancels that call once it has.
        if (!state.pass->call.is_none() && !state.pass->answer) state.pass->call.attr("cancel"_id)();
        if (!state.entered.is_none()) state.entered.attr("stop"_id)();
        thread.reader_pool->shutdown(true);
        logger.attr("exception"_id)("Worker thread interrupted", "exc_info"_a = py::caught(e));
        return true;
    }
    // Only the closed-channel complaint is a connection error; any other
    // ValueError (a model refusing a bad input, say) fails its item below
    // like any other error, and the poll thread goes on.
    if (e.matches(PyExc_ValueError) &&
        py::format_exception(py::caught(e)).find("Cannot invoke RPC: Channel closed!") !=
            std::string::npos) {
        logger.attr("warning"_id)("ValueError. This is a recoverable connection error.",
                               "exc_info"_a = py::caught(e));
        reconnect(state);
        return false;
    }
    if (e.matches(m.attr("grpc"_id).attr("RpcError"_id))) {
        // The stop cancelled the call: the poll thread ends at its next look
        // at the flag, with no error counted and no new channel.
        if (cancelled_by_stop(runner.object(), e)) return false;
        py::object code = e.value().attr("code"_id)();
        py::object codes = m.attr("grpc"_id).attr("StatusCode"_id);
        bool recoverable = code.equal(codes.attr("CANCELLED"_id)) || code.equal(codes.attr("UNAVAILABLE"_id)) ||
                           code.equal(codes.attr("DEADLINE_EXCEEDED"_id));
        if (!recoverable) {
            // One transient platform error must not end the poll thread for
            // good: nothing is posted on the dead call, the next pass follows
            // a retry wait, and the connection-error budget is left alone.
            logger.attr("exception"_id)("Encountered a non-recoverable gRPC error",
                                     "exc_info"_a = py::caught(e));
            pause(runner, setting("TIME_BEFORE_RETRY"_id));
            return false;
        }
        logger.attr("info"_id)("Encountered a recoverable gRPC error: %s. Reconnecting...", code);
        py::with_lock(runner.error_lock(), [&] {
            py::object count = runner.conn_error_count() + py::int_(1);
            runner.set_conn_error_count(count);
            double age = now() - runner.last_successful_conn_time();
            py::object interval = runner.max_conn_error_interval_sec();
            if (count > setting("MAX_CONN_ERRORS"_id) && age > interval.cast<double>()) {
                logger.attr("fatal"_id)(py::str("Exceeded max consecutive errors in the last ") +
                                     py::str(interval) + py::str(" seconds. Exiting."));
                exit_now(1);
            }
        });
        reconnect(state);
        return false;
    }
    if (!e.matches(PyExc_Exception)) throw;
    if (e.matches(m.attr("RequestStreamTimeout"_id))) {
        reconnect(state);
        return false;
    }
    if (e.matches(m.attr("RequestStreamEmpty"_id)) || e.matches(m.attr("RequestStreamUserTooSlow"_id))) {
        post_failure(m, state, e,
                     "Receive queue in runner timed out waiting on a request from customer. Please "
                     "send requests faster to the API.");
        return false;
    }
    logger.attr("exception"_id)("Failed to process with runner", "exc_info"_a = py::caught(e));
    post_failure(m, state, e, "Failed to process with runner");
    return false;
}

// Ends the request side of a pass whose item has its answer, then hands the
// call to the drain threads, which read and drop the responses left unread
// (the requests of a stream hook that returned or raised before
// RUNNER_STREAM_END, or the item of a pass that failed before reading it):
// the client library reports a call done only once its responses are read,
// so such a call would stay in _calls_in_flight for good. The poll thread
// goes on at once, whatever the platform then does with the call.
void drain_unread_requests(py::module_ &m, PassState &state) {
    Pass &pass = *state.pass;
    if (!pass.requests_unread || pass.call.is_none()) return;
    pass.requests_unread = false;
    // Queued even when stopping: a stop waits for the request side's end to
    // be taken before it cancels an answered call.
    if (!pass.request_side_ended) {
        pass.send_queue.attr("put"_id)(m.attr("END_OF_QUEUE"_id));
        pass.request_side_ended = true;
    }
    if (py::bool_(pass.call.attr("done"_id)())) return;
    if (pass.debug) RunnerView(pass.thread->runner).logger().attr("debug"_id)("Draining request items left unread");
    drain_in_background(pass);
}

// Ends every pass that got past admission: the output sequence and the
// reader are closed (giving back permits and locks even when posting
// failed), the call unregistered and its request side ended. A pass that
// `failed` (ended by an error that posted nothing for its item) cancels its
// call instead, so that the platform does not take the item as served.
void clean_up(py::module_ &m, PassState &state, bool failed) {
    Pass &pass = *state.pass;
    PollThread &thread = *pass.thread;
    // An answer the hook has given still goes out: its request side ends, not cancelled.
    const bool abandon = failed && !pass.request_side_ended && !pass.answer;
    // Every step runs whatever an earlier one raised (a host's
    // _unregister_stream, say), and the first error goes on after the last:
    // a skipped step would let the call be cancelled with its queued outputs,
    // or leave the thread's item and heap state set.
    std::exception_ptr first_error;
    auto step = [&first_error](auto &&run) {
        try {
            run();
        } catch (...) {
            py::rethrow_forced_unwind();
            if (!first_error) first_error = std::current_exception();
        }
    };
    if (abandon && !pass.call.is_none()) step([&] { pass.call.attr("cancel"_id)(); });
    step([&] { close_outputs(state); });
    step([&] { close_sequence(state.reader); });
    if (!pass.call.is_none()) {
        step([&] { unregister_stream(thread.runner, pass.call); });
        step([&] { keep_until_done(pass.call, pass.answer != nullptr); });
    }
    if (!pass.send_queue.is_none() && !pass.request_side_ended) {
        step([&] {
            // Without the call's handle (an interrupt inside the library's
            // opening of the call) only the request side can cancel it: by an error.
            py::object end = m.attr("END_OF_QUEUE"_id);
            if (abandon && pass.call.is_none()) {
                end = py::handle(PyExc_RuntimeError)(
                    "the pass ended by an error before its call was returned; the call is "
                    "cancelled");
            }
            pass.send_queue.attr("put"_id)(end);
        });
    }
    step([&] { set_current_item_id(py::none()); });
    if (!state.item.is_none()) native::end_heap_work();
    if (pass.started_at != 0 && pass.debug) {
        step([&] {
            RunnerView(thread.runner).logger().attr("debug"_id)(
                "Loop iteration: %s for thread %d completed in %f seconds.", thread.passes_done,
                thread_ident(), now() - pass.started_at);
        });
    }
    ++thread.passes_done;
    if (first_error) std::rethrow_exception(first_error);
}

// One pass; returns false when the poll thread is to end.
//
// On the main thread the pass holds signals back (py/signals.hpp). Those that
// came while the work call opened and served run their handlers before the
// handling of the pass's failures, so that a Ctrl-C there ends the poll
// thread as the pass's own interrupt; those that come later, once the pass
// is over.
bool run_pass(py::module_ &m, const std::shared_ptr<PollThread> &thread) {
    PassState state;
    state.pass = std::make_shared<Pass>();
    state.pass->thread = thread;
    return py::with_signals_held([&] {
        bool interrupted = false;
        try {
            try {
                try {
                    open_and_serve(m, state);
                    py::check_signals();
                } catch (py::builtin_exception &e) {
                    // A C++-side error: handled like the Python error it stands for.
                    e.set_error();
                    throw py::error_already_set();
                }
            } catch (py::error_already_set &e) {
                interrupted = handle_failure(m, state, e);
            }
            if (!interrupted) {
                try {
                    drain_unread_requests(m, state);
                } catch (py::error_already_set &e) {
                    // The item has its answer: only an interrupt leaves the
                    // drain, and ends the poll thread as one in the pass does.
                    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
                    interrupted = handle_failure(m, state, e);
                }
            }
        } catch (py::LeftInForkedChild &) {
            // A child forked inside the model hook: what the pass holds is
            // its parent's (the call, the runner and its connection), and
            // letting go of it could cancel the call; so it is kept for good.
            static_cast<void>(new PassState(state));
            throw;
        } catch (...) {
            py::rethrow_forced_unwind();
            clean_up(m, state, true);
            throw;
        }
        clean_up(m, state, interrupted);
        return !interrupted;
    });
}

void single_thread_loop(py::object runner, bool is_primary) {
    py::module_ m = module();
    // Serving on the main thread, the loop runs gRPC's code there; its passes
    // hold signals back (does nothing on other threads). Made first: it may
    // raise what a pending handler raises, before anything needs an end.
    py::SignalHolding holding;
    auto thread = std::make_shared<PollThread>();
    thread->runner = runner;
    thread->is_primary = is_primary;
    thread->per_message_timeout = setting("GRPC_STREAM_FUTURE_TIMEOUT"_id);
    thread->reader_pool = new_reader_pool();
    const RunnerView view(runner);
    auto serve = [&] {
        for (;;) {
            if (view.is_stop()) return;
            holding.renew();
            if (!is_primary && !view.check_admission()) {
                view.logger().attr("debug"_id)(
                    "Model busy. Thread %d sleeping for admission control backoff %d seconds",
                    thread_ident(), view.admission_control_backoff());
                pause(view, view.admission_control_backoff());
                continue;
            }
            if (!run_pass(m, thread)) return;
        }
    };
    // The reader pool goes with its poll thread, however the thread ends; and
    // the thread's log context with it: with one poll thread that is the
    // host's own thread, whose lines after start() name no item.
    try {
        serve();
    } catch (...) {
        py::rethrow_forced_unwind();
        thread->reader_pool->shutdown(false);
        m.attr("clear_logger_context"_id)();
        throw;
    }
    thread->reader_pool->shutdown(false);
    m.attr("clear_logger_context"_id)();
}

// Runs the poll threads until they end: on the calling thread for one.
void serve_polls(py::object self, py::handle logger, py::handle count) {
    const RunnerView runner(self);
    try {
        if (count.equal(py::int_(1))) {
            single_thread_loop(self, true);
            return;
        }
        py::object pool =
            py::python_imports().futures_thread_pool_executor("max_workers"_a = count);
        runner.set_pool(pool);
        logger.attr("debug"_id)("Primary thread index: %d", 0);
        py::cpp_function loop(
            [self](bool is_primary_thread) {
                auto left = py::run_in_runner_frames(
                    [&] { single_thread_loop(self, is_primary_thread); });
                // Returned to the pool, a child forked on this thread would
                // wait for work for good, kept alive by gRPC's own threads.
                if (left) left->end_process();
            },
            py::name("_single_thread_loop"), py::arg("is_primary_thread") = false);
        py::list futures;
        long long thread_count = count.cast<long long>();
        for (long long i = 0; i < thread_count; ++i) {
            // A stop during start-up shuts the pool down under our feet: that
            // is an orderly end, not an error of start().
            if (runner.is_stop()) break;
            try {
                futures.append(pool.attr("submit"_id)(loop, "is_primary_thread"_a = (i == 0)));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_RuntimeError) || !runner.is_stop()) throw;
                break;
            }
            py::object delay = setting("TIME_DELAY_BETWEEN_THREAD_STARTS"_id);
            logger.attr("debug"_id)(py::str("Sleeping for ") + py::str(delay) +
                                     py::str(" second before starting thread %d"),
                                 i + 1);
            pause(runner, delay);
        }
        for (auto future : futures) logger.attr("debug"_id)(*result_within(future, py::none()));
        pool.attr("shutdown"_id)("wait"_a = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        logger.attr("info"_id)("KeyboardInterrupt caught by main thread. Shutting down...");
        force_stop(self);
        exit_now(130);
    }
}

}  // namespace

void long_poll_loop(py::object self) {
    const RunnerView runner(self);
    py::object logger = runner.logger();
    py::object count = runner.num_parallel_polls();
    logger.attr("info"_id)("Starting %d threads...", count);
    // An error ends start() through its stop, which ends the drains of this
    // runner's calls once their answers are out; so does this, on the way
    // out of a pass loop that ended without an error.
    serve_polls(self, logger, count);
    end_drains(self, true);
}

void define_work_loop(py::module_ &m) {
    define_iterator_types(m);
    define_reader_pool_exit_hook();
    define_drain(m);
    py::NativeIterator<Prepend>::define(m, "_Prepend", "vantorel_protocol.base_runner._Prepend");
    // Work calls whose pass has ended but whose call has not: kept referenced
    // until done so that their queued outputs still go out.
    m.attr("_calls_in_flight"_id) = py::set();
    in_flight_owner = py::this_process();
    // Empty counts as unset: the failure messages would end in "contact ".
    m.attr("SUPPORT_ADDRESS"_id) = py::env_text_or("VANTOREL_SUPPORT_ADDRESS", "support@vantorel.com");
}

}  // namespace vantorel::base_runner::work_loop

namespace vantorel::base_runner {

void add_work_loop_method(py::PyClass &cls) {
    cls.def("_long_poll_loop", &work_loop::long_poll_loop);
}

}  // namespace vantorel::base_runner
