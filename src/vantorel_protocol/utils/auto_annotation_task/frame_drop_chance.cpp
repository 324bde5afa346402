// vantorel_protocol.utils.auto_annotation_task.frame_drop_chance: the
// livestream frame-drop chance, steered by a PID controller so that the
// task's upload queue stays near a tenth of its bound.
#include "native/frame_drop.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/numbers.hpp"

#include <memory>

namespace vantorel::utils::auto_annotation_task {

namespace {

namespace frame_drop = native::frame_drop;
using namespace pybind11::literals;

constexpr const char *kModule = "vantorel_protocol.utils.auto_annotation_task.frame_drop_chance";

// Every field is an attribute that Python code may read and set, and is
// touched only with the GIL held. `lock` serialises adjust() and get(): it
// guards current_value, last_time_updated and the PID controller's state.
// The other fields are settings, set at construction or by the caller.
struct FrameDropChanceController {
    py::object executor;
    py::object updated_interval;  // timedelta
    double queue_size_threshold = 0.0;
    double min_value = frame_drop::kMinChance;
    double max_value = frame_drop::kMaxChance;
    py::object lock;  // threading.Lock: held across calls into the executor
    double current_value = 0.0;    // guarded by `lock`
    py::object last_time_updated;  // guarded by `lock`; a timedelta since the monotonic origin
    py::object pid_controller;     // stepped with `lock` held
};

// The monotonic clock as a timedelta, read through the module so that a test
// can replace its `time`.
py::object monotonic_span() {
    py::object seconds = py::module_attr(kModule, "time").attr("monotonic")();
    return py::module_attr(kModule, "timedelta")("seconds"_a = seconds);
}

void init_pid_controller(FrameDropChanceController &self, py::Double min_error,
                         py::Double max_error) {
    const frame_drop::PidTuning tuning = frame_drop::pid_tuning(min_error, max_error);
    self.pid_controller = py::module_attr(kModule, "PIDController")(
        tuning.kp, tuning.ki, tuning.kd, "integral_decay_rate"_a = tuning.integral_decay_rate,
        "integral_min"_a = tuning.integral_min, "integral_max"_a = tuning.integral_max);
}

py::object time_since_last_update(const FrameDropChanceController &self) {
    return monotonic_span() - self.last_time_updated;
}

void set_chance(FrameDropChanceController &self, py::Double new_value) {
    self.current_value = frame_drop::clamp_chance(new_value, self.min_value, self.max_value);
    self.last_time_updated = monotonic_span();
}

// One PID step of unit length per update, however long the update took to
// come due: the tuning is per update, not per second.
void adjust_based_on_queue_size(FrameDropChanceController &self, py::object current_size) {
    py::object output = self.pid_controller.attr("compute")(
        "setpoint"_a = self.queue_size_threshold, "measured_value"_a = current_size);
    set_chance(self, -output.cast<double>());
}

std::unique_ptr<FrameDropChanceController> make_controller(py::object executor,
                                                           py::object update_interval) {
    auto self = std::make_unique<FrameDropChanceController>();
    self->executor = std::move(executor);
    self->updated_interval = std::move(update_interval);
    const auto max_queue_size = self->executor.attr("_max_queue_size").cast<double>();
    const frame_drop::QueueTarget target = frame_drop::queue_target(max_queue_size);
    self->queue_size_threshold = target.threshold;
    self->lock = py::python_imports().threading_lock();
    self->last_time_updated = monotonic_span();
    init_pid_controller(*self, -target.remaining_capacity, target.threshold);
    return self;
}

py::object adjust(FrameDropChanceController &self) {
    return py::with_lock(self.lock, [&]() -> py::object {
        if (!(time_since_last_update(self) >= self.updated_interval)) return py::none();
        py::object pending = self.executor.attr("get_pending_queue_size")();
        adjust_based_on_queue_size(self, pending);
        return py::float_(self.current_value);
    });
}

double get(FrameDropChanceController &self) {
    return py::with_lock(self.lock, [&] { return self.current_value; });
}

}  // namespace

}  // namespace vantorel::utils::auto_annotation_task

namespace vantorel::modules {

void exec_frame_drop_chance(py::module_ &m) {
    using namespace utils::auto_annotation_task;
    py::import_as(m, "threading", "threading");
    py::import_as(m, "time", "time");
    py::from_import(m, "datetime", {"timedelta"});
    py::from_import(m, "vantorel_protocol.utils.pid_controller", {"PIDController"});

    py::object one_second = m.attr("timedelta")("seconds"_a = 1);
    using Controller = FrameDropChanceController;
    py::class_once<Controller>(m, "FrameDropChanceController", [&](py::class_<Controller> &cls) {
        cls.doc() = R"(The chance, between 0.0 and 0.9, with which a livestream task drops a video packet.

FrameDropChanceController(executor, update_interval=timedelta(seconds=1)):
executor is the task's upload queue, a ThreadPoolExecutorLimitedDeque
(its queue bound is read once, its pending count at every update);
update_interval, a timedelta, is the least time between two updates.
Raises ValueError for a queue bound of 1 or less.

A PIDController steers the chance so that the pending uploads stay near
a tenth of the queue bound: it rises when uploads fall behind and sinks
back to 0.0 when they keep up. It changes only when adjust() is called
and update_interval has passed since the last update; get() returns the
current chance at once. Both may be called from any thread.)";
        cls.def(py::init(&make_controller), py::arg("executor"),
                py::arg("update_interval") = one_second)
            .def("adjust", &adjust,
                 "Update the chance from the upload queue when an update is due; return the "
                 "new chance, or None when none was due.")
            .def("get", &get, "Return the current frame-drop chance.")
            .def("_init_pid_controller", &init_pid_controller, py::arg("min_error"),
                 py::arg("max_error"))
            .def("_get_time_since_last_update", &time_since_last_update)
            .def("_adjust_based_on_queue_size", &adjust_based_on_queue_size,
                 py::arg("current_size"))
            .def("_set", &set_chance, py::arg("new_value"))
            .def_readwrite("executor", &Controller::executor,
                           "The task's upload queue, whose pending count steers the chance.")
            .def_readwrite("updated_interval", &Controller::updated_interval,
                           "The least time between two updates, a timedelta.")
            .def_property("queue_size_threshold", py::float_getter(&Controller::queue_size_threshold), py::float_setter(&Controller::queue_size_threshold),
                           "The pending count that the chance steers towards.")
            .def_property("min_value", py::float_getter(&Controller::min_value), py::float_setter(&Controller::min_value),
                           "The least chance that it gives (0.0).")
            .def_property("max_value", py::float_getter(&Controller::max_value), py::float_setter(&Controller::max_value),
                           "The greatest chance that it gives (0.9).")
            .def_readwrite("_lock", &Controller::lock)
            .def_property("_current_value", py::float_getter(&Controller::current_value), py::float_setter(&Controller::current_value))
            .def_readwrite("_last_time_updated", &Controller::last_time_updated)
            .def_readwrite("_pid_controller", &Controller::pid_controller);
    });
}

}  // namespace vantorel::modules
