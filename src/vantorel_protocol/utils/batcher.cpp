// vantorel_protocol.utils.batcher: size-or-time batching of the annotations
// that a task uploads.
//
// The batcher is passive: items leave it only inside get(), when a batch is
// full, when the interval since the previous release has passed, or when the
// caller forces it. Its four fields are plain instance attributes; it takes
// no lock, so its owner keeps calls on one batcher from overlapping.
#include "native/batcher.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/imports.hpp"

#include <chrono>

namespace vantorel::utils {

namespace {

// The clock of time.monotonic(): both read CLOCK_MONOTONIC, so a
// `last_flush_time` written by Python code compares with these readings.
double monotonic_seconds() {
    using seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A batch of no items would never let one through, and a negative size
// would slice from the end: both are refused.
std::size_t checked_batch_size(py::handle batch_size) {
    const auto size = py::reinterpret_steal<py::object>(PyNumber_Index(batch_size.ptr()));
    if (!size) throw py::error_already_set();
    if (size.cast<py::ssize_t>() < 1) py::raise(PyExc_ValueError, "batch_size must be greater than 0");
    return size.cast<std::size_t>();
}

py::object slice(py::handle sequence, py::ssize_t low, py::ssize_t high) {
    auto part = py::reinterpret_steal<py::object>(PySequence_GetSlice(sequence.ptr(), low, high));
    if (!part) throw py::error_already_set();
    return part;
}

void init(py::object self, py::object batch_size, py::object max_interval) {
    checked_batch_size(batch_size);
    self.attr("batch_size") = batch_size;
    self.attr("max_interval") = max_interval;
    self.attr("current_batch") = py::list();
    self.attr("last_flush_time") = py::none();
}

void add(py::object self, py::object items) { self.attr("current_batch").attr("extend")(items); }

py::object get(py::object self, bool force) {
    const double now = monotonic_seconds();
    py::object last_flush_time = self.attr("last_flush_time");
    if (last_flush_time.is_none()) {
        last_flush_time = py::float_(now);
        self.attr("last_flush_time") = last_flush_time;
    }
    const native::BatchPolicy policy{
        checked_batch_size(self.attr("batch_size")),
        self.attr("max_interval").attr("total_seconds")().cast<double>()};
    py::object pending = self.attr("current_batch");
    const auto count =
        policy.release(py::len(pending), now - last_flush_time.cast<double>(), force);
    if (!count) return py::none();

    // The released batch and the remainder are new lists: the caller owns the
    // batch, and the batcher keeps no reference to it.
    const auto split = static_cast<py::ssize_t>(*count);
    py::object batch = slice(pending, 0, split);
    self.attr("current_batch") = slice(pending, split, PY_SSIZE_T_MAX);
    self.attr("last_flush_time") = py::float_(now);
    return batch;
}

py::object peek_last(py::object self) {
    py::object pending = self.attr("current_batch");
    if (py::len(pending) == 0) return py::none();
    return pending[py::int_(-1)];
}

}  // namespace

}  // namespace vantorel::utils

namespace vantorel::modules {

void exec_batcher(py::module_ &m) {
    using namespace utils;
    py::from_import(m, "datetime", {"timedelta"});

    py::dict ns;
    ns["__doc__"] = R"(Collects items into batches, released when full, after max_interval or when forced.

batch_size is the number of items at which a batch is full and the most
that one get() returns (an integer; below 1, ValueError); max_interval is
a datetime.timedelta after which get() releases whatever is pending,
counted from the previous release (or the first get()). Items leave only
inside get(): the batcher has no thread and no timer. It takes no lock:
calls on one batcher must not overlap.)";
    py::PyClass(m, "Batcher", py::make_tuple(py::python_imports().builtins_object), ns)
        .def_init(&init, py::arg("batch_size"), py::arg("max_interval"))
        .def("add", &add, py::arg("items"), "Adds items to the current batch.")
        .def("get", &get, py::arg("force") = false,
             "Returns the current batch if it is ready to be flushed, otherwise None.")
        .def("peek_last", &peek_last,
             "Returns the last item in the current batch without removing it.");
}

}  // namespace vantorel::modules
