// MultiAcquireSemaphore as the runner's Python code sees it.
#include "native/semaphore.hpp"
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/numbers.hpp"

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

void release(MultiAcquireSemaphore &sem, Count n) { sem.release(checked_count(n)); }

// The class and its own acquire and release, to tell an instance whose class
// still has them from one whose methods were replaced (kept for the process).
struct OwnSemaphore {
    PyTypeObject *type = nullptr;
    py::OwnMethods methods;
    const py::detail::type_info *info = nullptr;
};

OwnSemaphore &own_semaphore_class() {
    static auto *own = new OwnSemaphore();
    return *own;
}

// The C++ semaphore behind `semaphore` when it is this class's own instance,
// constructed (one that __new__ alone made goes through the method, which
// refuses it), and its methods are still the class's own; else null. Of the
// exact class only: a subclass's instance may not have been constructed by
// this class's __init__.
MultiAcquireSemaphore *own_semaphore(py::handle semaphore) {
    const OwnSemaphore &own = own_semaphore_class();
    if (own.type == nullptr || Py_TYPE(semaphore.ptr()) != own.type ||
        !own.methods.kept_on(semaphore) || !py::is_initialised(semaphore)) {
        return nullptr;
    }
    auto *instance = reinterpret_cast<py::detail::instance *>(semaphore.ptr());
    return instance->get_value_and_holder(own.info, false).value_ptr<MultiAcquireSemaphore>();
}

void call_method(py::handle semaphore, const char *method, Count n) {
    semaphore.attr(py::literal_name(method))(n);
}

}  // namespace

// Called once or twice per model call: this module's own semaphore is used
// directly, without a method lookup and the argument casting of a call.
void acquire_permits(py::handle semaphore, Count n) {
    if (auto *sem = own_semaphore(semaphore)) return acquire(*sem, n);
    call_method(semaphore, "acquire", n);
}

void release_permits(py::handle semaphore, Count n) {
    if (auto *sem = own_semaphore(semaphore)) return release(*sem, n);
    call_method(semaphore, "release", n);
}

void define_semaphore(py::module_ &m) {
    py::class_once<MultiAcquireSemaphore>(
        m, "MultiAcquireSemaphore", [](py::class_<MultiAcquireSemaphore> &cls) {
            cls.doc() = R"(A semaphore whose acquire(n) and release(n) take and return n permits at once.

Requests are served in strict arrival order: acquire(n) takes the permits
at once only when no request is queued and n are free, else it queues and
waits, and a large request at the head holds back smaller ones behind it.
Any thread may acquire and release; nothing ties permits to a thread.

MultiAcquireSemaphore(value): value is the number of free permits at the
start, a non-negative integer (ValueError for a negative one). The
runner's input_semaphore bounds the inputs that its model calls hold.)";
            cls.def(py::init([](py::Int64 value) {
                        return std::make_unique<MultiAcquireSemaphore>(checked_count(value));
                    }),
                    py::arg("value"))
                .def("acquire", [](MultiAcquireSemaphore &sem, py::Int64 n) { acquire(sem, n); },
                     py::arg("n") = 1,
                     R"(Take n permits, waiting for them without a time-out; returns None.

Takes them at once when no request is queued and n are free; otherwise
the request joins the queue and the call blocks until release() grants
it, in arrival order. A request for more permits than will ever be free
waits for ever; n past the largest 64-bit count raises OverflowError.
On the main thread signal handlers run during the wait:
an exception that one raises (KeyboardInterrupt) leaves acquire() with
no permits held and the request out of the queue. Raises ValueError for
a negative n.)")
                .def("release", [](MultiAcquireSemaphore &sem, py::Int64 n) { release(sem, n); },
                     py::arg("n") = 1,
                     R"(Return n permits and grant the queued requests that now fit; returns None.

Grants from the head of the queue while the head request fits, so a
large request at the head holds back smaller ones behind it. It never
waits for permits, and nothing checks that releases match earlier
acquisitions. Raises ValueError for a negative n, and OverflowError,
changing nothing, when the free permits would pass the largest 64-bit
count.)")
                // Read-only views of the private state, for diagnostics.
                .def_property_readonly("_value", &MultiAcquireSemaphore::value)
                .def_property_readonly("_waiter_count", &MultiAcquireSemaphore::queued);
        });
    OwnSemaphore &own = own_semaphore_class();
    if (own.type == nullptr) {
        py::object type = m.attr("MultiAcquireSemaphore");
        own.type = reinterpret_cast<PyTypeObject *>(type.ptr());
        own.methods = py::OwnMethods(type, {"acquire", "release"});
        own.info = py::detail::get_type_info(typeid(MultiAcquireSemaphore));
    }
}

}  // namespace vantorel::base_runner
