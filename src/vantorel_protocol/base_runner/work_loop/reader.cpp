// The response reader of a work call and its time-limited reads.
//
// The blocking read of the next response runs on the poll thread's
// one-worker reader pool, so that the poll thread waits in short steps and
// notices a call that went quiet; a read that hangs costs the poll thread
// that pool, which is replaced, never the thread itself. The initial
// metadata is read on the poll thread itself once a response has arrived:
// the server sends its headers before any message, so that read never
// blocks.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "native/heap_thresholds.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/native_iterator.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/signals.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vantorel::base_runner::work_loop {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

std::string one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

bool contains_shutdown_text(const py::error_already_set &e) {
    std::string text = py::str(e.value());
    return text.find(setting("RUNTIME_EXECUTOR_SHUTDOWN_ERROR"_id).cast<std::string>()) !=
           std::string::npos;
}

using Clock = std::chrono::steady_clock;

Clock::duration heap_quiet() {
    const std::chrono::duration<double> quiet(setting("_HEAP_QUIET_SECONDS"_id).cast<double>());
    return std::chrono::duration_cast<Clock::duration>(quiet);
}

void release_idle_heap(Clock::duration quiet) {
    PyThreadState *released = PyEval_SaveThread();
    native::release_idle_heap(quiet);
    PyEval_RestoreThread(released);
}

// Waits one step (_READ_WAIT_SECONDS, cut short at `limit`) for a read;
// nullopt when it did not come. A poll thread that waits for work is where
// the heap's free memory goes back once the process has none: the release is
// made when it falls due, the quiet time after the last item, not at the end
// of the step it falls in, for a platform may end every idle poll before a
// step ends (the release then never came). A step that ends without the read
// looks again (the thread of a last item's call may have ended since).
std::optional<py::object> wait_step(ReaderPool &pool, ReadJob &job, Clock::time_point limit) {
    const Clock::duration quiet = heap_quiet();
    const Clock::time_point step_end = std::min(
        limit, Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                  setting("_READ_WAIT_SECONDS"_id).cast<double>())));
    for (;;) {
        const std::optional<Clock::duration> due = native::idle_release_due_in(quiet);
        if (!due || Clock::now() + *due >= step_end) break;
        if (*due > Clock::duration::zero()) {
            if (auto result = pool.result(job, py::float_(std::chrono::duration<double>(*due).count()))) {
                return result;
            }
        }
        release_idle_heap(quiet);
    }
    const std::chrono::duration<double> left = std::max(step_end - Clock::now(), Clock::duration::zero());
    auto result = pool.result(job, py::float_(left.count()));
    if (!result) release_idle_heap(quiet);
    return result;
}

// Waits for a submitted read in 3-second steps while the call is active and
// the pass younger than the call's deadline, then once more briefly. Returns
// the read's result when it is there, nullopt once `give_up_at` has passed
// without it; otherwise logs `warning`, replaces the reader pool and raises
// RequestStreamTimeout with `what`.
std::optional<py::object> wait_for_read(Pass &pass, py::handle stream, ReaderPool &pool, ReadJob &job,
                                        Clock::time_point give_up_at, const char *retry_line,
                                        const char *warning, const char *what) {
    double time_elapsed = 0;
    for (;;) {
        if (auto result = wait_step(pool, job, give_up_at)) return result;
        if (Clock::now() >= give_up_at) return std::nullopt;
        time_elapsed = now() - pass.started_at;
        py::object total = setting("REQUEST_STREAM_TOTAL_TIMEOUT"_id);
        if (time_elapsed < total.cast<double>() && py::bool_(stream.attr("is_active"_id)())) {
            if (extra_logs()) {
                RunnerView(pass.thread->runner).logger().attr("debug"_id)(retry_line, time_elapsed, total);
            }
            continue;
        }
        break;
    }
    if (auto result = pool.result(job, setting("_READ_GRACE_SECONDS"_id))) return result;
    RunnerView(pass.thread->runner).logger().attr("warning"_id)(warning, time_elapsed,
                                                             stream.attr("is_active"_id)());
    replace_reader_pool(*pass.thread);
    py::raise(setting("RequestStreamTimeout"_id),
          "Timed out after " + one_decimal(time_elapsed) + " seconds waiting for " + what +
              " from gRPC stream.");
}

// The next response of the call, or None after a RuntimeError that does not
// come from a shutdown; nullopt when `give_up_at` passed first. A read given
// up that way still waits in the call: the poll thread's pool is replaced, so
// that its next call's reads do not queue behind it, and the drain leaves the
// call to its keeper, which cancels it once the answer is out (read_given_up).
std::optional<py::object> get_next_with_timeout(Pass &pass, py::handle stream,
                                                Clock::time_point give_up_at) {
    // Held here: a time-out replaces the poll thread's pool while this read
    // still belongs to the old one.
    std::shared_ptr<ReaderPool> pool = pass.thread->reader_pool;
    std::shared_ptr<ReadJob> job;
    try {
        job = pool->submit(stream);
        auto response = wait_for_read(pass, stream, *pool, *job, give_up_at,
                             "Timed out getting message (elapsed %.1fs/%.1fs). Stream is still active, retrying...",
                             "Timed out getting message after %.1fs. Stream active: %s. Server may be slow or unresponsive.",
                             "a message");
        if (!response) {
            pool->cancel(*job);
            replace_reader_pool(*pass.thread);
        }
        return response;
    } catch (py::error_already_set &e) {
        if (job) pool->cancel(*job);
        py::module_ m = module();
        if (e.matches(m.attr("grpc"_id).attr("RpcError"_id))) {
            if (!e.value().attr("code"_id)().equal(m.attr("grpc"_id).attr("StatusCode"_id).attr("DEADLINE_EXCEEDED"_id))) {
                throw;
            }
            replace_reader_pool(*pass.thread);
            py::raise(m.attr("RequestStreamTimeout"_id),
                  "Deadline exceeded while waiting for message from gRPC stream.", py::caught(e));
        }
        if (e.matches(PyExc_RuntimeError)) {
            if (!contains_shutdown_text(e)) return py::none();
            RunnerView(pass.thread->runner).logger().attr("debug"_id)(
                "RuntimeError getting next message: %s. This may happen if the executor or stream is closed.",
                e.value());
        }
        throw;
    }
}

// What a call's initial metadata holds for the reader: read at its first
// response, since it never changes once it has come.
struct CallMetadata {
    bool read = false;
    py::object req_id = py::none();  // None: the metadata names no request id
    py::object span = py::none();
};

// The server's request id and tracing span from the call's initial metadata.
// Read on the poll thread: it is only asked for once a response has arrived,
// and gRPC delivers the headers before any message, so the read cannot block.
// A metadata without a request id gives a new made-up one at every response.
std::pair<py::object, py::object> check_for_metadata(Pass &pass, py::handle stream, CallMetadata &known) {
    py::object req_id = py::none(), span = py::none();
    try {
        if (known.read) {
            req_id = known.req_id;
            span = known.span;
        } else {
            py::module_ m = module();
            py::object metadata = stream.attr("initial_metadata"_id)();
            py::object req_key = m.attr("REQ_ID_METADATA_KEY"_id), span_key = m.attr("TRACING_METADATA_KEY"_id);
            if (!metadata.is_none()) {
                for (auto pair : metadata) {
                    py::object key = pair[py::int_(0)];
                    if (key.equal(req_key)) req_id = pair[py::int_(1)];
                    if (key.equal(span_key)) span = pair[py::int_(1)];
                }
                known.read = true;
                known.req_id = req_id;
                known.span = span;
            }
        }
        if (req_id.is_none()) req_id = py::str(new_request_id("unset-rpc-"));
        if (pass.debug) {
            RunnerView(pass.thread->runner).logger().attr("debug"_id)(
                "Got RPC initial metadata: req_id=%s, span=%s", req_id, span);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        if (contains_shutdown_text(e)) {
            RunnerView(pass.thread->runner).logger().attr("debug"_id)(
                "RuntimeError getting initial metadata: %s. This may happen if the executor or stream is closed.",
                e.value());
        }
        return {req_id, span};
    }
    return {req_id, span};
}

class ReceiveIterator {
public:
    explicit ReceiveIterator(std::shared_ptr<Pass> pass) : pass_(std::move(pass)) {}

    // Also run by the model's own code (a stream's requests), where signals
    // go through: the reads and cancels of the call hold them back there too.
    py::object next() {
        return py::with_signals_held([this] { return read_next(); });
    }

    void close() { done_ = true; }

private:
    py::object read_next() {
        if (done_) throw py::stop_iteration();
        py::object logger = RunnerView(pass_->thread->runner).logger();
        try {
            return step(logger);
        } catch (py::error_already_set &e) {
            done_ = true;
            if (e.matches(PyExc_StopIteration)) {
                logger.attr("debug"_id)("gRPC stream finished cleanly. Exiting receive_iterator.");
                throw py::stop_iteration();
            }
            py::module_ m = module();
            if (e.matches(m.attr("RequestStreamTimeout"_id))) {
                logger.attr("error"_id)("Receive stream timed out waiting for next message. Forcing retry.");
                pass_->call.attr("cancel"_id)();
                logger.attr("exception"_id)("Exception in receive_iterator",
                                         "exc_info"_a = py::caught(e));
                throw;
            }
            if (e.matches(PyExc_RuntimeError)) {
                logger.attr("debug"_id)(
                    "Receive stream executor was shutdown. This can happen during graceful shutdown. Exiting receive_iterator.");
                throw py::stop_iteration();
            }
            if (e.matches(m.attr("RequestStreamUserTooSlow"_id))) throw;
            if (e.matches(m.attr("grpc"_id).attr("RpcError"_id))) {
                if (cancelled_by_stop(pass_->thread->runner, e)) {
                    logger.attr("debug"_id)(
                        "Call cancelled by the runner's stop. Exiting receive_iterator.");
                } else {
                    logger.attr("exception"_id)("gRPC error in receive_iterator",
                                             "exc_info"_a = py::caught(e));
                }
                throw;
            }
            if (e.matches(PyExc_Exception)) {
                logger.attr("exception"_id)("Exception in receive_iterator",
                                         "exc_info"_a = py::caught(e));
            }
            throw;
        } catch (...) {
            py::rethrow_forced_unwind();
            done_ = true;
            throw;
        }
    }

    // Ends the sequence quietly.
    [[noreturn]] void finish() {
        done_ = true;
        throw py::stop_iteration();
    }

    void sleep(py::handle name) { pause(RunnerView(pass_->thread->runner), setting(name)); }

    // A later message that came, or would come, more than
    // TIME_BETWEEN_STREAM_REQUESTS after the previous one.
    [[noreturn]] void too_slow(py::module_ &m, py::handle logger, double duration) {
        logger.attr("error"_id)(
            "Time between messages is too long after first message: %f. Stopping the receive_iterator.",
            duration);
        py::raise(m.attr("RequestStreamUserTooSlow"_id),
                  "Timeout waiting for runner item after " + py::str(between_).cast<std::string>() +
                      " seconds. This could indicate the user is sending a request stream too slowly between chunks.");
    }

    py::object step(py::handle logger) {
        py::module_ m = module();
        Pass &pass = *pass_;
        py::handle call = pass.call;
        if (!started_) {
            started_ = true;
            last_read_at_ = now();
            reads_done_ = 0;
        } else {
            ++reads_done_;
            if (!py::bool_(call.attr("running"_id)())) {
                if (RunnerView(pass.thread->runner).is_stop()) {
                    // The stop cancelled the call: no error of the stream's.
                    logger.attr("debug"_id)(
                        "GRPC Stream ended by the runner's stop. Exiting receive_iterator.");
                } else {
                    logger.attr("error"_id)(
                        "GRPC Stream is not running, stopping the receive_iterator. Starting a new request...");
                }
                pass.send_queue.attr("put"_id)(m.attr("END_OF_QUEUE"_id));
                sleep("TIME_BEFORE_RETRY"_id);
                finish();
            }
        }
        // The first response of a call waits as long as the call lives; every
        // later one at most the longest gap a client may leave, counted from
        // the previous response: a message later than that would be refused
        // anyway, so a silent client no longer holds the poll thread.
        const bool extra = extra_logs();
        Clock::time_point give_up_at = Clock::time_point::max();
        if (reads_done_ > 0) {
            if (later_timeout_.is_none()) {
                between_ = setting("TIME_BETWEEN_STREAM_REQUESTS"_id);
                later_timeout_ = later_read_timeout(*pass.thread);
            }
            const double left = last_read_at_ + later_timeout_.cast<double>() - now();
            give_up_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(std::max(left, 0.0)));
        }
        if (extra) {
            py::object timeout = reads_done_ > 0 ? later_timeout_ : pass.thread->per_message_timeout;
            logger.attr("debug"_id)(py::str("Calling _get_next_with_timeout with timeout=") + py::str(timeout) +
                                 py::str(", w=") + py::str(py::int_(reads_done_)));
        }
        std::optional<py::object> read = get_next_with_timeout(pass, call, give_up_at);
        if (!read) too_slow(m, logger, now() - last_read_at_);
        py::object response = std::move(*read);
        if (response.is_none()) {
            logger.attr("debug"_id)("No response");
            call.attr("cancel"_id)();
            finish();
        }
        connection_answered(pass.thread->runner);
        double arrived = now();
        double duration = arrived - last_read_at_;
        last_read_at_ = arrived;
        if (reads_done_ > 0 && duration > between_.cast<double>()) too_slow(m, logger, duration);
        auto [req_id, span] = check_for_metadata(pass, call, metadata_);
        const Fields &f = fields();
        py::object status = response.attr(f.status);
        // Only a text id goes into the response: a read that gave up on the
        // metadata returns None, which must not fail a good item.
        if (!py::truthy(status.attr(f.req_id)) && py::isinstance<py::str>(req_id)) {
            status.attr(f.req_id) = req_id;
        }
        if (orig_req_id_.is_none()) orig_req_id_ = py::str(pass.orig_req_id);
        call_with(m.attr("set_logger_context"_id), {{"req_id", req_id}, {"orig_req_id", orig_req_id_}});
        pass.context_req_id = req_id;
        if (pass.debug) logger.attr("debug"_id)("receive_iterator loop %d", reads_done_);
        if (extra) logger.attr("debug"_id)("Got multi_runner_item_response: %s", describe(response));

        py::object items = response.attr(f.runner_items);
        if (py::len(items) > 0) {
            py::object item_id = items[py::int_(0)].attr(f.id);
            if (py::truthy(item_id)) {
                if (recently_aborted(item_id)) {
                    logger.attr("debug"_id)(py::str("Item ") + py::str(item_id) +
                                         py::str(" found in recently aborted IDs, cancelling request stream"));
                    call.attr("cancel"_id)();
                    logger.attr("debug"_id)("Draining remaining request items after abort detection");
                    drain_call(logger, pass);
                    finish();
                }
            }
        }
        return dispatch_status(m, logger, response, items);
    }

    py::object dispatch_status(py::module_ &m, py::handle logger, py::handle response, py::handle items) {
        const StatusCodes &codes = status_codes();
        const Fields &f = fields();
        py::object code = response.attr(f.status).attr(f.code);
        py::handle call = pass_->call;
        if (code.equal(codes.needs_retry)) {
            logger.attr("debug"_id)("Signalled to retry. Starting a new request...");
            call.attr("cancel"_id)();
            finish();
        }
        if (py::len(items) == 1) {
            py::object item = items[py::int_(0)];
            py::object item_code = item.attr(f.processing_info).attr(f.status).attr(f.code);
            if (item_code.equal(codes.item_cancelled)) {
                logger.attr("debug"_id)("Request was cancelled by user, stopping work. Starting a new request...");
                py::object item_id = item.attr(f.id);
                if (py::truthy(item_id)) trigger_abort(pass_->thread->runner, item_id);
                logger.attr("debug"_id)("Draining remaining request items after cancellation");
                drain_call(logger, *pass_);
                finish();
            }
        }
        if (code.equal(codes.stream_end)) {
            logger.attr("debug"_id)("Signalled the end of request from the client. Breaking out of loop...");
            pass_->requests_unread = false;
            return m.attr("END_OF_QUEUE"_id);
        }
        if (code.equal(codes.conn_does_not_exist)) {
            logger.attr("info"_id)("Runner got a CONN_DOES_NOT_EXIST status: %s. Waiting for pod to terminate...",
                                response.attr("status"_id));
            call.attr("cancel"_id)();
            sleep("TIME_TO_WAIT_FOR_DELETION"_id);
            finish();
        }
        if (!code.equal(codes.success)) {
            logger.attr("error"_id)(
                "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: %s. "
                "Backing off then starting a new request...",
                response.attr("status"_id));
            call.attr("cancel"_id)();
            sleep("TIME_BEFORE_RETRY"_id);
            finish();
        }
        if (py::len(items) == 0) {
            logger.attr("error"_id)("No work to do. Waiting then starting a new request...");
            call.attr("cancel"_id)();
            finish();
        }
        return py::reinterpret_borrow<py::object>(response);
    }

    std::shared_ptr<Pass> pass_;
    bool started_ = false;
    bool done_ = false;
    double last_read_at_ = 0;  // when the previous response arrived
    long long reads_done_ = 0;  // responses read before this one ("w" in the logs)
    // Read at the call's second read, for the rest of the call.
    py::object between_ = py::none();        // TIME_BETWEEN_STREAM_REQUESTS
    py::object later_timeout_ = py::none();  // the wait of a read after the first
    CallMetadata metadata_;
    py::object orig_req_id_ = py::none();  // the pass's own request id, as text
};

}  // namespace

py::object later_read_timeout(const PollThread &thread) {
    return py::python_imports().builtins_max(thread.per_message_timeout,
                                             setting("TIME_BETWEEN_STREAM_REQUESTS"_id) + py::int_(5));
}

void drain_call(py::handle logger, Pass &pass) {
    // Read as every response of the call is: on the main thread the wait is
    // then a native one, between whose slices the handlers of held signals
    // run. The call was cancelled, or its item was (the platform then ends
    // it): the reads end soon, at the latest at the call's deadline.
    std::shared_ptr<ReaderPool> pool = pass.thread->reader_pool;
    try {
        for (;;) {
            std::shared_ptr<ReadJob> job = pool->submit(pass.call);
            try {
                pool->result(*job, py::none());
            } catch (...) {
                py::rethrow_forced_unwind();
                pool->cancel(*job);
                throw;
            }
        }
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_StopIteration)) return;
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("debug"_id)("Exception while draining request stream",
                             "exc_info"_a = py::caught(e));
    }
}

py::object receive_iterator(const std::shared_ptr<Pass> &pass) {
    return py::NativeIterator<ReceiveIterator>::make(pass);
}

void define_reader_types(py::module_ &m) {
    py::NativeIterator<ReceiveIterator>::define(m, "_ReceiveIterator",
                                                "vantorel_protocol.base_runner._ReceiveIterator");
    // Waits of the time-limited reads, in seconds: each step, and the last
    // chance once the call is too old or no longer active.
    m.attr("_READ_WAIT_SECONDS"_id) = 3.0;
    m.attr("_READ_GRACE_SECONDS"_id) = 2.0;
    // How long the process must have had no item in flight before a waiting
    // poll thread gives the heap's free memory back.
    m.attr("_HEAP_QUIET_SECONDS"_id) =
        std::chrono::duration<double>(native::kQuietBeforeRelease).count();
}

}  // namespace vantorel::base_runner::work_loop
