// MultiAcquireSemaphore as the runner's Python code sees it.
#include "native/semaphore.hpp"
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/gil.hpp"

namespace vantorel::base_runner {

namespace {

using native::MultiAcquireSemaphore;
using Count = MultiAcquireSemaphore::Count;

Count checked_count(Count n) {
    if (n < 0) {
        py::raise(PyExc_ValueError, "permit count must not be negative, got " + std::to_string(n));
    }
    return n;
}

void acquire(MultiAcquireSemaphore &sem, Count n) {
    auto ticket = sem.try_acquire(checked_count(n));
    if (!ticket) return;
    if (!py::on_main_thread()) {
        py::without_gil([&] { sem.wait(ticket); });
        return;
    }
    // The main thread waits in slices so that SIGTERM and Ctrl-C reach their
    // handlers; a handler that raises takes the request out of the queue (or
    // gives back permits granted meanwhile) before the error propagates.
    for (;;) {
        if (py::without_gil([&] { return sem.wait_for(ticket, py::kSignalSlice); })) return;
        try {
            py::check_signals();
        } catch (...) {
            py::rethrow_forced_unwind();
            sem.abandon(ticket);
            throw;
        }
    }
}

}  // namespace

void define_semaphore(py::module_ &m) {
    py::class_once<MultiAcquireSemaphore>(
        m, "MultiAcquireSemaphore", [](py::class_<MultiAcquireSemaphore> &cls) {
            cls.def(py::init([](Count value) {
                        return std::make_unique<MultiAcquireSemaphore>(checked_count(value));
                    }),
                    py::arg("value"))
                .def("acquire", &acquire, py::arg("n") = 1)
                .def("release",
                     [](MultiAcquireSemaphore &sem, Count n) { sem.release(checked_count(n)); },
                     py::arg("n") = 1)
                // Read-only views of the private state, for diagnostics.
                .def_property_readonly("_value", &MultiAcquireSemaphore::value)
                .def_property_readonly("_waiter_count", &MultiAcquireSemaphore::queued);
        });
}

}  // namespace vantorel::base_runner
