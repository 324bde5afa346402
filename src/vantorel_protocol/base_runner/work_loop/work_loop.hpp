// The work loop: poll threads, the response reader, the dispatch of work
// items to the model hooks and the messages the runner posts.
//
// One poll thread runs passes; one pass serves one work item over one
// ProcessRunnerItems call. The lazy sequences that a pass builds (response
// reader, request and output iterators) are C++ iterator objects sharing the
// pass's state through shared pointers, so each sees the current value of
// the state it reads (a reader pool replaced after a time-out, for instance).
#pragma once

#include "native/send_hand_off.hpp"
#include "vantorel_protocol/py/iteration.hpp"
#include "vantorel_protocol/py/kit.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/base_runner/runner_view.hpp"

namespace vantorel::base_runner::work_loop {


class ReadJob;
struct Answer;

// The reader pool of a poll thread: one worker thread that runs the blocking
// reads (next(call)) of the poll thread's calls, so that the poll thread
// waits in steps and never inside the gRPC library. A read that hangs costs
// the poll thread its pool, which is then replaced; the worker of the old one
// ends once its read returns. All members need the GIL.
class ReaderPool {
public:
    struct Shared;

    ReaderPool();
    ~ReaderPool();
    ReaderPool(const ReaderPool &) = delete;
    ReaderPool &operator=(const ReaderPool &) = delete;

    // Queues next(stream); raises RuntimeError ("cannot schedule new futures
    // after ...") once the pool or the interpreter is shutting down.
    std::shared_ptr<ReadJob> submit(py::handle stream);
    // The read's response, waiting up to `seconds` (None: no limit); nullopt
    // while it is still running. A failed read raises its error (StopIteration
    // at the call's end), a read cancelled by shutdown() CancelledError.
    std::optional<py::object> result(ReadJob &job, py::handle seconds);
    // A read not started yet never starts; a running one's outcome is dropped.
    void cancel(ReadJob &job);
    // Takes no more reads and lets the worker end after its current read,
    // without waiting for it; `cancel_pending` drops the reads not started.
    void shutdown(bool cancel_pending);

private:
    friend void define_reader_pool_exit_hook();
    friend bool read_given_up(py::handle call);
    // cancel() under the pool's mutex; true when the read was already
    // running, and so is given up while it still waits in its call.
    bool cancel_locked(ReadJob &job, std::shared_ptr<ReadJob> &dropped);
    static void work(const std::shared_ptr<Shared> &shared);
    static std::deque<std::shared_ptr<ReadJob>> close(Shared &shared, bool cancel_pending);

    std::shared_ptr<Shared> shared_;
};

// True while a read that a reader gave up on (cancel() while it ran) still
// waits in `call`: the library refuses a second read of a call at once while
// one is in progress. Such a read ends with the call's next response, its end
// or its cancel. Needs the GIL.
bool read_given_up(py::handle call);

// Registers the exit step that shuts every reader pool down and joins its
// worker before the interpreter joins its own pools' workers (once per process).
void define_reader_pool_exit_hook();

// State of one poll thread, kept across its passes.
struct PollThread {
    py::object runner;
    bool is_primary = false;
    py::object per_message_timeout;
    std::shared_ptr<ReaderPool> reader_pool;  // replaced after a read time-out
    long long passes_done = 0;  // "Loop iteration: %d" in the logs
};

// State of one pass.
struct Pass {
    std::shared_ptr<PollThread> thread;
    std::string orig_req_id;  // the request id the pass's call is opened with
    double started_at = 0;    // time.time() when the pass opened its call
    py::object send_queue = py::none();
    // Told by the call's request side of each request the library takes.
    std::shared_ptr<native::SendHandOff> sent = std::make_shared<native::SendHandOff>();
    py::object call = py::none();  // the pass's ProcessRunnerItems call
    bool debug = true;             // the runner's logger takes debug lines (read once a pass)
    py::object context_req_id = py::none();  // the req_id the reader last set as log context
    bool request_side_ended = false;  // END_OF_QUEUE is on the send queue
    // The platform may still send responses that nobody will read: from the
    // call's opening until its item is read, and for an item that takes a
    // stream of requests, until its end (RUNNER_STREAM_END) is read.
    bool requests_unread = false;
    // Set once the hook has given its first output (or the pass its failure
    // post): a stop lets the answer go out before it cancels the call (drain.cpp).
    std::shared_ptr<Answer> answer;
};

// Module settings read at use time, so tests can patch them.
py::object setting(py::handle name);
bool extra_logs();
bool debug_enabled(py::handle logger);  // logger.isEnabledFor(DEBUG), true without it
double now();                  // time.time()
py::object thread_ident();     // threading.get_ident()
py::object new_queue();        // a queue.SimpleQueue
std::shared_ptr<ReaderPool> new_reader_pool();

// `callable(*args, name=value, ...)` for calls made on every item: a
// keyword argument written as `"name"_a = value` costs a demangled type name
// per call in this build (cast errors name their types). Names are string
// literals.
using Keywords = std::initializer_list<std::pair<const char *, py::handle>>;
py::object call_with(py::handle callable, std::initializer_list<py::handle> args,
                     Keywords keywords);
py::object call_with(py::handle callable, Keywords keywords);

// Waits `seconds` (a number, read from a setting) or until the runner
// stops, whichever comes first.
void pause(const RunnerView &runner, py::handle seconds);

// The result of `future`, waiting up to `seconds` (None: no limit); nullopt
// while it is still pending. A failed future raises its own error. The wait
// is a py::Flag's, so that Ctrl-C on the main thread lands outside the
// future's locks.
std::optional<py::object> result_within(py::handle future, py::handle seconds);

// How long a read after a call's first response may wait: the longer of
// the per-message time-out and the gap a client may leave between requests.
py::object later_read_timeout(const PollThread &thread);

// Reads the remaining responses of the pass's call, after an abort or a
// cancelled item, and drops them; an error ends the reading and is logged at
// debug level. The reads run on the reader pool.
void drain_call(py::handle logger, Pass &pass);

// drain.cpp. The hook has given (part of) the item's answer, for which the
// pass queues `requests` more requests: from now on until the call is done, a
// stop lets what the hook gave go out before it cancels the call. The first
// call registers the pass's call. Counted before the request is queued.
void answer_given(Pass &pass, py::handle item_id, int requests);
// The size of what the hook gave, for the log of an answer given up.
void answer_bytes(Pass &pass, std::int64_t bytes);
// The done callback of an answered call: it leaves `_calls_in_flight` and
// the stop's concern.
py::object answered_call_ended();
// Hands the call, its request side ended, to the process's drain threads,
// which read and drop what the platform still sends until it ends the call,
// and cancel it once the drain's time limit has passed (its answer out).
void drain_in_background(Pass &pass);
// The module setting and the exit step of the drain.
void define_drain(py::module_ &m);

// Replaces the poll thread's reader pool with a fresh one-worker pool,
// abandoning the old one (its worker may stay blocked in the library).
void replace_reader_pool(PollThread &thread);

// The response reader of a pass: a lazy sequence of MultiRunnerItemResponse
// values and END_OF_QUEUE.
py::object receive_iterator(const std::shared_ptr<Pass> &pass);

// The request iterator of the dispatch: RunnerItems, ending at END_OF_QUEUE.
py::object single_item_iterator(py::object responses);

// The output sequence for a work item, chosen by its runner method type.
py::object output_iterator(const std::shared_ptr<Pass> &pass, py::handle method,
                           py::object responses);

// Closes a sequence that may hold permits, locks or a call: calls its
// close() when it has one.
void close_sequence(py::handle sequence);

// The status codes the work loop acts on, read once from the generated
// status-code module (they are constants of the API).
struct StatusCodes {
    py::object success, stream_start, stream_end, needs_retry, item_cancelled,
        conn_does_not_exist;
    StatusCodes();
};
const StatusCodes &status_codes();

// Messages the runner posts.
py::object start_message(const Pass &pass);
py::object output_message(const RunnerView &runner, py::handle item_id, py::handle output,
                          py::handle status);
py::object success_status();
// The failure status of a caught error: its text, and its traceback as the
// interpreter prints it, one element per line.
py::object failure_status(const py::error_already_set &error, const char *description);
// A one-line description of a message for the logs: ids and status codes,
// never contents (an auto-annotation request carries a credential).
std::string describe(py::handle message);

// The request side of a call: a lazy sequence over `queue` that ends at
// END_OF_QUEUE, or raises an exception instance taken from the queue (the
// gRPC library then cancels the call); each request is logged (ids and
// status only) through `logger` unless it is None, and reported to
// `hand_off` unless that is null.
py::object send_iterator(py::object queue, py::object logger = py::none(),
                         std::shared_ptr<native::SendHandOff> hand_off = nullptr);

// A new request id: `prefix` + 32 lower-case hexadecimal digits.
std::string new_request_id(const char *prefix);

// Registers the iterator classes of dispatch.cpp and of reader.cpp (the
// response reader) with the module.
void define_iterator_types(py::module_ &m);
void define_reader_types(py::module_ &m);

// BaseRunner._long_poll_loop.
void long_poll_loop(py::object self);

}  // namespace vantorel::base_runner::work_loop
