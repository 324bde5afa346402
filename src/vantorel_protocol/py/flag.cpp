#include "vantorel_protocol/py/flag.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/numbers.hpp"

#include <pybind11/stl.h>

#include <chrono>

namespace vantorel::py {

void Flag::set() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        set_ = true;
    }
    cv_.notify_all();
}

bool Flag::is_set() const {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
}

bool Flag::wait(std::optional<double> seconds) {
    auto ready = [this] { return set_; };
    // Past about three years a limit is no limit (and would overflow the clock).
    constexpr double kLongest = 1e8;
    if (!seconds || *seconds >= kLongest) {
        wait_until(mu_, cv_, ready);
    } else {
        const std::chrono::duration<double> limit(*seconds > 0 ? *seconds : 0.0);
        wait_until_for(mu_, cv_, ready, limit);
    }
    // A signal that came while the GIL was being taken back is handled here,
    // not at the caller's next step into Python code.
    if (on_main_thread()) check_signals();
    return is_set();
}

void Flag::define(module_ &m, const char *name) {
    class_once<Flag>(m, name, [](class_<Flag> &cls) {
        cls.def(init<>())
            .def("set", &Flag::set)
            .def("is_set", &Flag::is_set)
            .def(
                "wait",
                [](Flag &flag, std::optional<Double> timeout) {
                    return flag.wait(timeout ? std::optional<double>(*timeout) : std::nullopt);
                },
                arg("timeout") = none());
    });
}

}  // namespace vantorel::py
