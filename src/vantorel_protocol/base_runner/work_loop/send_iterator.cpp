// The request side of a ProcessRunnerItems call: the gRPC library pulls
// requests from this iterator on a daemon thread of its own, which waits on
// the call's queue until END_OF_QUEUE (compared by identity) or an exception
// instance comes out; the exception is raised, so the library cancels the
// call.
//
// Written against the C API on purpose: a daemon thread still blocked here
// when the interpreter finalises is ended by a forced unwind without the
// GIL, and no C++ object that owns a Python reference may be on its stack
// then. The iterator's frame holds only the object's own fields while it
// waits.
//
// Also the request ids that the runner's calls carry in their metadata.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "native/heap_thresholds.hpp"
#include "native/request_id.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"

namespace vantorel::base_runner::work_loop {

using namespace py::name_literals;

namespace {

struct SendIterator {
    PyObject_HEAD
    PyObject *get;  // the queue's bound get()
    PyObject *end;  // END_OF_QUEUE
    PyObject *logger;  // set when each request is to be logged, else NULL
    std::shared_ptr<native::SendHandOff> *hand_off;  // told of each request taken, or NULL
    int done;
    int started;  // the call's first request, its start message, has been taken
};

// Logs a request (ids and status only) or the end of the queue.
int log_item(PyObject *logger, PyObject *item, bool is_end) {
    try {
        py::handle log(logger);
        log.attr("debug"_id)("send_iterator got item: %s", describe(item));
        if (is_end) log.attr("debug"_id)("send_iterator got END_OF_QUEUE, breaking...");
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
        return -1;
    }
}

PyObject *send_iterator_next(PyObject *raw) {
    auto *self = reinterpret_cast<SendIterator *>(raw);
    if (self->done) return nullptr;
    // Asked for only once the request before has been written out.
    if (self->hand_off != nullptr) (*self->hand_off)->asked();
    PyObject *item = PyObject_CallNoArgs(self->get);
    if (item == nullptr) return nullptr;
    if (PyExceptionInstance_Check(item)) {
        // An error ends the request side with that error, and the library
        // then cancels the call: the platform must not see it end as served.
        self->done = 1;
        return py::raise_in_slot(py::reinterpret_steal<py::object>(item));
    }
    const bool is_end = item == self->end;
    if (self->logger != nullptr && log_item(self->logger, item, is_end) < 0) {
        Py_DECREF(item);
        return nullptr;
    }
    if (is_end) {
        // Taken only once every request before it has been sent.
        if (self->hand_off != nullptr) (*self->hand_off)->taken(item);
        Py_DECREF(item);
        self->done = 1;
        return nullptr;
    }
    if (self->hand_off != nullptr) (*self->hand_off)->taken(item);
    // Past the start message, each request is an item's: this thread
    // serialises its posts, and its arena holds their buffers. The thread of
    // a call that carried no item (every idle poll's) is left out: its end
    // is no reason to release the heap again.
    if (self->started) {
        native::note_heap_item_thread();
    } else {
        self->started = 1;
    }
    return item;
}

int send_iterator_traverse(PyObject *raw, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<SendIterator *>(raw);
    Py_VISIT(self->get);
    Py_VISIT(self->end);
    Py_VISIT(self->logger);
    Py_VISIT(Py_TYPE(raw));
    return 0;
}

int send_iterator_clear(PyObject *raw) {
    auto *self = reinterpret_cast<SendIterator *>(raw);
    Py_CLEAR(self->get);
    Py_CLEAR(self->end);
    Py_CLEAR(self->logger);
    return 0;
}

void send_iterator_dealloc(PyObject *raw) {
    PyTypeObject *type = Py_TYPE(raw);
    PyObject_GC_UnTrack(raw);
    send_iterator_clear(raw);
    delete reinterpret_cast<SendIterator *>(raw)->hand_off;
    type->tp_free(raw);
    Py_DECREF(type);
}

// Holds a queue and a hand-off that live only in this process: refused as
// the package's other native iterators are (protocols 0 and 1 would otherwise
// write a pickle that cannot be loaded).
PyMethodDef send_iterator_methods[] = {
    {"__reduce__", &py::reduce_refused, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot send_iterator_slots[] = {
    {Py_tp_methods, send_iterator_methods},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(send_iterator_next)},
    {Py_tp_traverse, reinterpret_cast<void *>(send_iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(send_iterator_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(send_iterator_dealloc)},
    {0, nullptr},
};

PyType_Spec send_iterator_spec = {
    "vantorel_protocol.base_runner._SendIterator", sizeof(SendIterator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    send_iterator_slots,
};

// Made once per process and kept: iterators may outlive a failed load.
PyObject *send_iterator_type() {
    static PyObject *type = PyType_FromSpec(&send_iterator_spec);
    if (type == nullptr) throw py::error_already_set();
    return type;
}

}  // namespace

py::object send_iterator(py::object queue, py::object logger,
                         std::shared_ptr<native::SendHandOff> hand_off) {
    // The object the runner's own code puts at the end (base_runner's import of it).
    py::object end = module().attr("END_OF_QUEUE"_id);
    py::object get = queue.attr("get"_id);
    auto *type = reinterpret_cast<PyTypeObject *>(send_iterator_type());
    auto *self = PyObject_GC_New(SendIterator, type);
    if (self == nullptr) throw py::error_already_set();
    self->get = get.release().ptr();
    self->end = end.release().ptr();
    self->logger = logger.is_none() ? nullptr : logger.release().ptr();
    self->hand_off = hand_off ? new std::shared_ptr<native::SendHandOff>(std::move(hand_off)) : nullptr;
    self->done = 0;
    self->started = 0;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(self));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

std::string new_request_id(const char *prefix) { return prefix + native::random_uuid4_hex(); }

}  // namespace vantorel::base_runner::work_loop
