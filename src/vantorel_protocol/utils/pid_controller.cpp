// vantorel_protocol.utils.pid_controller: PIDController over the native
// controller; every gain, limit and the two pieces of state are plain
// attributes.
#include "native/pid.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/numbers.hpp"

#include <limits>

namespace vantorel::utils {

namespace {

using native::PidController;

// Docstring for the constructor binding below; the defaults it does not state are set by the
// py::arg values there: integral_decay_rate 0.0, integral_min -inf and integral_max inf.
constexpr const char *kInitDoc = R"doc(Create a PID controller with a leaky, clamped integral.

Args:
    kp: proportional gain.
    ki: integral gain.
    kd: derivative gain.
    integral_decay_rate: rate at which the integral term decays per unit of time.
    integral_min: minimum value of the integral term.
    integral_max: maximum value of the integral term.

See https://en.wikipedia.org/wiki/PID_controller for the role of each gain.
)doc";

// Docstring for compute(); the dt default of 1.0 comes from the binding's py::arg, not from this
// text.
constexpr const char *kComputeDoc = R"doc(Compute the control output.

Args:
    setpoint: the desired target value.
    measured_value: the current measured value.
    dt: time step since the last call (default 1.0).

Returns:
    The control output after applying the gains.
)doc";

}  // namespace

}  // namespace vantorel::utils

namespace vantorel::modules {

// Adds PIDController to module m: the math module is bound on m first, then class_once receives a
// lambda that defines the constructor, compute() and every attribute on the class object.
void exec_pid_controller(py::module_ &m) {
    using namespace utils;
    py::import_as(m, "math", "math");

    // Used as the default integral bounds, so that an integral_min or integral_max left unset
    // clamps no finite integral.
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Besides the six float properties, the lambda exposes the native prev_error and integral as
    // read-write _prev_error and _integral, so Python code can inspect or reset the controller's
    // state between compute() calls.
    py::class_once<PidController>(m, "PIDController", [&](py::class_<PidController> &cls) {
        cls.doc() = R"(A discrete proportional-integral-derivative controller.

Each compute() call takes a setpoint and a measured value and returns one
control output. The integral leaks away at integral_decay_rate and is kept
between integral_min and integral_max. Not thread-safe: a caller that shares
one holds its own lock.)";
        // Arguments arrive as py::Double and go to the native constructor in the order kp, ki, kd,
        // decay rate, min, max. Only the three gains are required. With the default decay rate of
        // 0.0, the factor exp(-0.0 * dt) is 1, so the integral never leaks.
        cls.def(py::init([](py::Double kp, py::Double ki, py::Double kd, py::Double integral_decay_rate,
                             py::Double integral_min, py::Double integral_max) {
                    return PidController(kp, ki, kd, integral_decay_rate, integral_min,
                                         integral_max);
                }),
                kInitDoc,
                py::arg("kp"), py::arg("ki"), py::arg("kd"), py::arg("integral_decay_rate") = 0.0,
                py::arg("integral_min") = -inf, py::arg("integral_max") = inf)
            .def(
                "compute",
                [](PidController &self, py::Double setpoint, py::Double measured_value,
                   py::Double dt) { return self.compute(setpoint, measured_value, dt); },
                kComputeDoc, py::arg("setpoint"),
                 py::arg("measured_value"), py::arg("dt") = 1.0)
            .def_property("kp", py::float_getter(&PidController::kp), py::float_setter(&PidController::kp), "Proportional gain.")
            .def_property("ki", py::float_getter(&PidController::ki), py::float_setter(&PidController::ki), "Integral gain.")
            .def_property("kd", py::float_getter(&PidController::kd), py::float_setter(&PidController::kd), "Derivative gain.")
            .def_property("integral_decay_rate", py::float_getter(&PidController::integral_decay_rate), py::float_setter(&PidController::integral_decay_rate),
                           "The integral's decay rate: compute() multiplies it by exp(-rate * dt).")
            .def_property("integral_min", py::float_getter(&PidController::integral_min), py::float_setter(&PidController::integral_min),
                           "The least value that the integral is kept at.")
            .def_property("integral_max", py::float_getter(&PidController::integral_max), py::float_setter(&PidController::integral_max),
                           "The greatest value that the integral is kept at.")
            .def_readwrite("_prev_error", &PidController::prev_error)
            .def_readwrite("_integral", &PidController::integral);
    });
}

}  // namespace vantorel::modules
