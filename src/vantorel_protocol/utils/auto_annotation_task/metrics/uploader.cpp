// MetricsUploader: the daemon thread that ends a task's metrics interval
// every upload interval and posts the snapshot to the platform, once more
// when stopped; the exit stops the uploaders still running once the
// non-daemon threads (a task's worker, which stops its own) have ended.
#include "vantorel_protocol/utils/auto_annotation_task/metrics/metrics.hpp"

#include "native/credential_mask.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/text.hpp"
#include "vantorel_protocol/py/traceback.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vantorel::utils::auto_annotation_task::metrics {

using namespace pybind11::literals;

namespace {

struct UploaderContext {
    // Uploaders whose thread runs. At exit every one is asked to stop first,
    // so that their final posts run side by side, then they are joined
    // within one shared time-out: a post that does not return does not hold
    // the exit, and an upload thread left in it owns no references (see
    // upload_metrics).
    py::LiveSet running{py::ExitStep::stop_metrics_uploaders, [](py::handle uploader) -> py::object {
                            uploader.attr("stop")("wait"_a = false);
                            return uploader.attr("_thread");
                        }};
    py::str upload_metrics = py::interned("_upload_metrics");
};

void init_uploader(py::handle self, py::object metrics_collector, py::object client,
                   py::object /*input_id*/, py::object task_id, py::object /*model_version_id*/,
                   py::object upload_interval, py::object logger) {
    self.attr("_mc") = std::move(metrics_collector);
    self.attr("_client") = std::move(client);
    self.attr("_task_id") = std::move(task_id);
    self.attr("_upload_interval") = std::move(upload_interval);
    self.attr("_logger") = std::move(logger);
    self.attr("_stop_event") = py::module_attr(kModule, "threading").attr("Event")();
    self.attr("_thread") = py::none();
}

void start_uploader(const UploaderContext &ctx, py::handle self) {
    py::object thread = self.attr("_thread");
    if (!thread.is_none() && py::truthy(thread.attr("is_alive")())) return;
    py::object stop_event = self.attr("_stop_event");
    // Stopped before it ever ran: its owner has given up on it (a task
    // stopped while still starting), and a thread started now would post
    // empty intervals for a task that is gone, for ever.
    if (thread.is_none() && py::truthy(stop_event.attr("is_set")())) return;
    stop_event.attr("clear")();
    thread = py::module_attr(kModule, "threading")
                 .attr("Thread")("target"_a = self.attr("_upload_loop"), "daemon"_a = true);
    self.attr("_thread") = thread;
    // Registered first: a zero interval may end the thread before start()
    // returns, and the thread discards itself as it ends.
    ctx.running.add(self);
    try {
        thread.attr("start")();
    } catch (py::error_already_set &) {
        ctx.running.discard(self);
        throw;
    }
}

// While the interpreter exits, the join is bounded: the final post is a
// platform call, which may never return.
void stop_uploader(py::handle self, py::handle wait, py::handle timeout) {
    self.attr("_stop_event").attr("set")();
    if (!py::truthy(wait)) return;
    py::object thread = self.attr("_thread");
    if (!thread.is_none() && py::truthy(thread.attr("is_alive")())) {
        thread.attr("join")(py::exit_bounded(timeout));
    }
}

// Waits one upload interval (read afresh each time); true when a stop was
// requested before or during the wait.
bool wait_for_stop(py::handle self) {
    const double seconds = self.attr("_upload_interval").attr("total_seconds")().cast<double>();
    return py::truthy(self.attr("_stop_event").attr("wait")(seconds));
}

// One upload through the instance (so that a replaced _upload_metrics is
// the one called); an Exception is logged and the interval is lost, anything
// else ends the thread.
void upload_logged(const UploaderContext &ctx, py::handle self) {
    try {
        PyObject *result = PyObject_CallMethodNoArgs(self.ptr(), ctx.upload_metrics.ptr());
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::log_exception(self.attr("_logger"), "exception", "Failed to upload task metrics",
                          py::caught(e), py::ExceptionText::kMasked);
    }
}

// The body of the upload thread. It holds no reference of its own while an
// upload runs (see upload_metrics).
void upload_loop(const UploaderContext &ctx, py::handle self) {
    try {
        while (!wait_for_stop(self)) upload_logged(ctx, self);
        upload_logged(ctx, self);
    } catch (...) {
        py::rethrow_forced_unwind();
        ctx.running.discard(self);
        throw;
    }
    ctx.running.discard(self);
}

std::string text_of(py::handle value) { return py::to_utf8(py::str(value)); }

// "task metrics: frames_processed=150, ..., current_frame_drop_chance=0.00%".
std::string metrics_line(py::handle snapshot) {
    static constexpr std::pair<const char *, const char *> kPieces[] = {
        {"task metrics: frames_processed=", "frames_processed"},
        {", frames_dropped=", "frames_dropped"},
        {", frames_skipped=", "frames_skipped"},
        {", annotations_uploaded=", "annotations_uploaded"},
        {", annotations_failed=", "annotations_failed"},
        {", annotations_dropped=", "annotations_dropped"},
        {", avg_upload_latency=", "avg_upload_latency_str"},
        {", max_upload_latency=", "max_upload_latency_str"},
        {", last_upload_latency=", "last_upload_latency_str"},
        {", avg_stream_delay=", "avg_stream_delay_str"},
        {", max_stream_delay=", "max_stream_delay_str"},
        {", last_stream_delay=", "last_stream_delay_str"},
        {", upload_queue_size=", "upload_queue_size"},
        {", current_frame_drop_chance=", "current_frame_drop_chance_str"},
    };
    std::string line;
    for (const auto &[literal, attribute] : kPieces) {
        line += literal;
        line += text_of(snapshot.attr(attribute));
    }
    return line;
}

// RunnerReplicaTaskMetrics of a snapshot; absent values leave their fields
// unset. Dropped annotations travel inside annotations_failed.
py::object metrics_message(py::handle task_id, py::handle snapshot) {
    py::dict fields;
    fields["task_id"] = task_id;
    auto set_present = [&](const char *field, const char *attribute) {
        py::object value = snapshot.attr(attribute);
        if (!value.is_none()) fields[field] = value;
    };
    set_present("start_time", "start_time_proto");
    set_present("end_time", "end_time_proto");
    // The wire's frame times are unsigned: a frame before the start of the
    // video leaves its field unset instead of failing the interval's post.
    for (const char *frame_time : {"start_frame_time", "end_frame_time"}) {
        py::object position = snapshot.attr(frame_time);
        if (position.is_none() || span_micros(position, frame_time) < 0) continue;
        fields[frame_time] = snapshot.attr((std::string(frame_time) + "_proto").c_str());
    }
    for (const char *count :
         {"frames_processed", "frames_dropped", "frames_skipped", "annotations_uploaded"}) {
        fields[count] = snapshot.attr(count);
    }
    fields["annotations_failed"] =
        snapshot.attr("annotations_failed") + snapshot.attr("annotations_dropped");
    for (const char *span : {"avg_upload_latency", "max_upload_latency", "last_upload_latency",
                             "avg_stream_delay", "max_stream_delay", "last_stream_delay"}) {
        set_present(span, (std::string(span) + "_proto").c_str());
    }
    fields["upload_queue_size"] = snapshot.attr("upload_queue_size");
    fields["current_frame_drop_chance"] = snapshot.attr("current_frame_drop_chance");
    return py::module_attr(kModule, "resources_pb2").attr("RunnerReplicaTaskMetrics")(**fields);
}

// What one upload needs once the snapshot is taken and logged.
struct PreparedUpload {
    py::object call;        // the client's PostRunnerReplicaTaskMetrics
    py::object request;     // PostRunnerReplicaTaskMetricsRequest
    py::object frame_time;  // the snapshot's end_frame_time, for the log prefix
};

PreparedUpload prepare_upload(py::handle self) {
    // The interval ends first: whatever fails later loses it.
    py::object snapshot = self.attr("_mc").attr("pop")();
    py::object frame_time = snapshot.attr("end_frame_time");
    self.attr("_logger").attr("debug")(py::from_utf8(metrics_line(snapshot)),
                                       "frame_time"_a = frame_time);
    py::object client = self.attr("_client");
    py::object call = client.attr("STUB").attr("PostRunnerReplicaTaskMetrics");
    py::list entries;
    entries.append(metrics_message(self.attr("_task_id"), snapshot));
    // Only the user and app ids go into the request; the credential is the
    // client's own business, never copied here.
    py::object request = py::module_attr(kModule, "service_pb2")
                             .attr("PostRunnerReplicaTaskMetricsRequest")(
                                 "user_app_id"_a = client.attr("user_app_id"),
                                 "runner_replica_task_metrics"_a = entries);
    return {std::move(call), std::move(request), std::move(frame_time)};
}

void check_reply(py::handle self, py::handle reply, py::handle frame_time) {
    py::object status = reply.attr("status");
    py::object success = py::module_attr(kModule, "status_code_pb2").attr("SUCCESS");
    if (py::compare(status.attr("code"), success, Py_EQ)) return;
    // The platform's status text may quote what it was sent.
    const std::string text = native::mask_credentials(text_of(status));
    self.attr("_logger").attr("warning")(py::from_utf8("Failed to upload task metrics: " + text),
                                         "frame_time"_a = frame_time);
}

// One upload. The call has no deadline and may outlast the exit hook's
// join; should it return while the interpreter finalises, the thread is
// ended by a forced unwind without the GIL. So across the call this frame
// (and the loop's frames above it) owns no reference through a C++ object:
// the three are held raw and dropped by hand once the call has returned.
void upload_metrics(py::handle self) {
    PyObject *call = nullptr;
    PyObject *request = nullptr;
    PyObject *frame_time = nullptr;
    {
        PreparedUpload prepared = prepare_upload(self);
        call = prepared.call.release().ptr();
        request = prepared.request.release().ptr();
        frame_time = prepared.frame_time.release().ptr();
    }
    PyObject *reply = PyObject_CallOneArg(call, request);
    Py_DECREF(call);
    Py_DECREF(request);
    auto frame_time_ref = py::reinterpret_steal<py::object>(frame_time);
    if (reply == nullptr) throw py::error_already_set();
    check_reply(self, py::reinterpret_steal<py::object>(reply), frame_time_ref);
}

}  // namespace

void define_uploader(py::module_ &m) {
    const auto ctx = std::make_shared<const UploaderContext>();

    py::dict ns;
    ns["__doc__"] = R"(Posts one task's metrics to the platform from a daemon thread.

The collector's snapshot goes out every upload interval, and a last one
when the uploader is stopped.

MetricsUploader(metrics_collector, client, input_id, task_id,
model_version_id, upload_interval, logger): metrics_collector is the
task's MetricsCollector; client the platform input client (Inputs),
whose STUB makes the call and whose user_app_id goes into the request;
task_id the id sent with every post; upload_interval a timedelta
between posts, read afresh before each wait; logger the task's Logger.
input_id and model_version_id are accepted and not used. Construction
starts nothing.

Each post ends the collector's interval (pop()), logs it at debug level
and sends it once, without a deadline or a retry; a post that fails is
logged and its interval is lost.)";
    py::PyClass(m, "MetricsUploader", py::make_tuple(py::python_imports().builtins_object), ns)
        .def_init(&init_uploader, py::arg("metrics_collector"), py::arg("client"),
                  py::arg("input_id"), py::arg("task_id"), py::arg("model_version_id"),
                  py::arg("upload_interval"), py::arg("logger"))
        .def("start", [ctx](py::handle self) { start_uploader(*ctx, self); },
             R"(Start the upload thread; returns None.

The first post comes one upload_interval after the start. It does
nothing while the thread runs, nor after a stop() that came before any
start(); once a stopped thread has ended, it starts a new one.)")
        .def("stop", &stop_uploader, py::arg("wait") = true, py::arg("timeout") = 10.0,
             R"(Make the upload thread post a last, partial interval and end; returns None.

With wait true, blocks until the thread ends, for at most timeout
seconds (and no more than 1 second once the interpreter is exiting); a
post that never returns keeps the daemon thread in it past that, and
stop() does not say so. With wait false it returns at once, and the thread
still makes its last post. It may be called more than once.)")
        .def("_upload_loop", [ctx](py::handle self) { upload_loop(*ctx, self); })
        .def("_upload_metrics", &upload_metrics);
}

}  // namespace vantorel::utils::auto_annotation_task::metrics
