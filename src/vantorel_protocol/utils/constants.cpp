// vantorel_protocol.utils.constants: the timing chain of the runner protocol,
// its one environment override, the checks that keep the chain consistent,
// the end-of-queue sentinel, the stream exceptions and the metadata keys.
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/env.hpp"
#include "vantorel_protocol/py/errors.hpp"

namespace vantorel::utils {

namespace {

// Runs whatever the interpreter's optimisation level: a broken chain must
// stop the load even under -O.
void check(bool holds, const char *message) {
    if (!holds) py::raise(PyExc_AssertionError, message);
}

}  // namespace

}  // namespace vantorel::utils

namespace vantorel::modules {

void exec_constants(py::module_ &m) {
    using namespace utils;
    const long max_conn_errors = 120;
    const long max_conn_error_interval_sec = 1800;
    const long xread_duration = 40;
    const long server_timeout = 1850;
    const long runner_response_buffer = 5;
    m.attr("MAX_CONN_ERRORS") = max_conn_errors;
    m.attr("MAX_CONN_ERROR_INTERVAL_SEC") = max_conn_error_interval_sec;
    m.attr("XREAD_DURATION") = xread_duration;
    m.attr("SERVER_TIMEOUT") = server_timeout;
    m.attr("RUNNER_RESPONSE_BUFFER") = runner_response_buffer;

    const long request_stream_total_timeout = server_timeout - runner_response_buffer;
    const long total_buffer_execution_seconds = request_stream_total_timeout - runner_response_buffer;
    const long max_model_execution_seconds =
        request_stream_total_timeout - xread_duration - runner_response_buffer;
    m.attr("REQUEST_STREAM_TOTAL_TIMEOUT") = request_stream_total_timeout;
    m.attr("TOTAL_BUFFER_EXECUTION_SECONDS") = total_buffer_execution_seconds;
    m.attr("MAX_MODEL_EXECUTION_SECONDS") = max_model_execution_seconds;
    m.attr("BUFFERED_STREAM_THREAD_POOL_SIZE") = 32;

    // The interpreter's own int() decides what text converts (sign and
    // surrounding white space included), and its ValueError stops the load.
    // Python integers keep the comparisons exact for any value.
    py::object time_between =
        py::env_setting("VANTOREL_TIME_BETWEEN_STREAM_REQUESTS", py::int_(60),
                        [](py::handle text) { return py::python_imports().builtins_int(text); });
    m.attr("TIME_BETWEEN_STREAM_REQUESTS") = time_between;

    py::int_ xread_plus_3(xread_duration + 3);
    py::object time_plus_3 = time_between + py::int_(3);
    py::object single_buffer_wait = time_plus_3 > xread_plus_3 ? time_plus_3 : xread_plus_3;
    m.attr("SINGLE_BUFFER_WAIT_SECONDS") = single_buffer_wait;

    m.attr("GRPC_STREAM_READ_MESSAGE_TIMEOUT") = xread_duration + 6;
    m.attr("GRPC_STREAM_FUTURE_TIMEOUT") = 3;

    auto lt = [](py::handle a, auto b) { return a < py::int_(b); };
    auto gt = [](py::handle a, auto b) { return a > py::int_(b); };
    // Not part of the time-out chain, but a gap of 0 or less fails every
    // stream item at its second message: refused at load like a broken chain.
    check(gt(time_between, 0), "VANTOREL_TIME_BETWEEN_STREAM_REQUESTS must be positive [0]");
    check(time_between < single_buffer_wait, "Stream request too slow [1]");
    check(gt(single_buffer_wait, xread_duration), "Buffer wait too short [2]");
    check(lt(single_buffer_wait, total_buffer_execution_seconds), "Buffer waiting too long [3]");
    check(lt(single_buffer_wait, max_model_execution_seconds), "Buffer waits too long [4]");
    check(max_model_execution_seconds < total_buffer_execution_seconds,
          "Model execution too long [5]");
    check(max_model_execution_seconds <=
              request_stream_total_timeout - xread_duration - runner_response_buffer,
          "Model execution too long [6]");
    check(total_buffer_execution_seconds <= request_stream_total_timeout - runner_response_buffer,
          "Buffer execution too long [7]");
    check(request_stream_total_timeout <= server_timeout - runner_response_buffer,
          "Total timeout too long [7]");

    m.attr("TIME_BEFORE_RETRY") = 1.0;
    m.attr("TIME_TO_WAIT_FOR_DELETION") = 300;
    // Compared by identity only: nothing else ends a queue.
    m.attr("END_OF_QUEUE") = py::python_imports().builtins_object();
    m.attr("REQ_ID_METADATA_KEY") = "req_id";
    m.attr("TRACING_METADATA_KEY") = "tracing-span-info";
    m.attr("REQ_ID_METADATA_REQUEST_KEY") = "x-request-id";
    m.attr("TIME_DELAY_BETWEEN_THREAD_STARTS") = 0.02;

    py::make_exception(m, "RequestStreamTimeout", PyExc_Exception).attr("__doc__") =
        R"(A work call's next response, or its initial metadata, did not arrive in time.

Raised in a poll thread when a read is still waiting once the call is no
longer active or REQUEST_STREAM_TOTAL_TIMEOUT seconds have passed since the
pass began, or when the call ends with DEADLINE_EXCEEDED; and by
BufferedStream when a read finds nothing after TOTAL_BUFFER_EXECUTION_SECONDS
seconds. The runner cancels that work call, logs the error, renews its
connection and polls again after TIME_BEFORE_RETRY seconds; no failure is
posted for the item. A host only sees it in the log.)";
    py::make_exception(m, "RequestStreamEmpty", PyExc_Exception).attr("__doc__") =
        R"(A BufferedStream read waited SINGLE_BUFFER_WAIT_SECONDS and got no item.

Raised by BufferedStream's next() while the stream's overall limit
(TOTAL_BUFFER_EXECUTION_SECONDS) is not yet used up; the runner's own work
loop does not read through a BufferedStream. Should it reach a poll
thread, the item fails with "Receive queue in runner timed out waiting on
a request from customer. Please send requests faster to the API.")";
    py::make_exception(m, "RequestStreamUserTooSlow", PyExc_Exception).attr("__doc__") =
        R"(The caller's streamed requests came too slowly.

Raised while the runner reads a work call's messages, when more than
TIME_BETWEEN_STREAM_REQUESTS seconds (60 unless
VANTOREL_TIME_BETWEEN_STREAM_REQUESTS says otherwise) pass between two
messages after the first; a stream hook meets it in its request iterator.
Once it leaves the hook, the runner posts a failure for the item:
"Receive queue in runner timed out waiting on a request from customer.
Please send requests faster to the API." The client has to send its
chunks faster; the model is not at fault.)";
}

}  // namespace vantorel::modules
