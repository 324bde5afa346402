// vantorel_protocol.utils.buffered_stream: two interchangeable wrappers around
// a stream of messages, both iterators and context managers with a stop()
// method.
//
// UnbufferedStream reads the wrapped iterator in the caller's thread; it is
// the one place that every failure of a work call's responses passes through.
// BufferedStream reads ahead on a process-wide pool into a small bounded
// buffer, so that a message arriving while the consumer is busy (a
// cancellation) is taken off the stream early.
//
// The two __next__ functions may wait for long in any thread of the host,
// daemon threads included. A daemon thread still waiting when the interpreter
// finalises is ended by a forced unwind without the GIL, and any destructor on
// that path that drops a reference corrupts the interpreter. So these frames
// take the references they need across the wait by hand and drop them by hand
// once it returns; on a forced unwind they leak, which at exit is harmless.
//
// A reader job holds its stream's state, never the wrapper: a wrapper that
// nobody holds any more is collected, and its reader notices. Readers also
// end when the wrapper is stopped and when the interpreter exits, so that no
// pool worker waits for ever for room that no consumer will make.
#include "vantorel_protocol/utils/buffered_stream.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/iteration.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/native_iterator.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/traceback.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel::utils {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

// How long a reader waits for room in the buffer before it looks again
// whether its consumer is still there. It looks rather than being told: a
// wrapper that is collected, or an interpreter that exits, tells the buffer
// nothing.
constexpr double kRoomCheckSeconds = 0.1;

// Logs `message` at error level with the traceback of `exc`, its texts
// masked: an error may quote the message it choked on, credentials and all.
void log_error(py::handle logger, const std::string &message, py::handle exc) {
    py::log_exception(logger, "error", message, exc, py::ExceptionText::kMasked);
}

// ---------------------------------------------------------------------------
// UnbufferedStream

// What an iterator's tp_iternext returned, as the next item. A plain end of
// iteration sets no error; an explicit StopIteration does and goes on
// unchanged, value included.
py::object next_or_end(PyObject *item) {
    if (item != nullptr) return py::reinterpret_steal<py::object>(item);
    if (!PyErr_Occurred()) throw py::stop_iteration();
    throw py::error_already_set();
}

// The next item of the instance's stream. Nothing owned by C++ is on the
// stack while the stream is advanced (see the top of the file).
py::object advance(py::handle self) {
    PyObject *stream = PyObject_GetAttr(self.ptr(), "stream"_id.ptr());
    if (stream == nullptr) throw py::error_already_set();
    if (!py::is_iterator(stream)) {
        auto held = py::reinterpret_steal<py::object>(stream);
        py::raise_not_an_iterator(held);
    }
    PyObject *item = Py_TYPE(stream)->tp_iternext(stream);
    Py_DECREF(stream);
    return next_or_end(item);
}

// LOG_LEVEL as the process environment holds it at this moment.
bool debug_logging() {
    const char *level = std::getenv("LOG_LEVEL");
    return level != nullptr && std::string_view(level) == "DEBUG";
}

// `read()`, the stream's failures logged before they go on when
// LOG_LEVEL=DEBUG.
template <class F>
py::object logging_failures(const py::module_ &m, F &&read) {
    try {
        return std::forward<F>(read)();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception) && !e.matches(PyExc_StopIteration) && debug_logging()) {
            py::handle error = py::caught(e);
            log_error(m.attr("logger"_id), py::exception_message_masked(error), error);
        }
        throw;
    }
}

py::object unbuffered_next(py::handle self, const py::module_ &m) {
    return logging_failures(m, [&] { return advance(self); });
}

// The reads of an UnbufferedStream without the instance (see
// unbuffered_reading).
class UnbufferedReading {
public:
    // It stands for the wrapper's __next__: its stream's end is its own.
    static constexpr bool kPassesStopIteration = true;

    UnbufferedReading(py::module_ m, py::object stream)
        : module_(std::move(m)), stream_(std::move(stream)) {}

    py::object next() {
        return logging_failures(module_, [this] {
            return next_or_end(Py_TYPE(stream_.ptr())->tp_iternext(stream_.ptr()));
        });
    }

private:
    py::module_ module_;
    py::object stream_;  // an iterator
};

// The package's UnbufferedStream class with its own methods, and its module,
// kept for the process.
struct UnbufferedStreamClass {
    py::OwnMethods own;
    py::module_ module;
};

UnbufferedStreamClass &unbuffered_stream_class() {
    static auto *made = new UnbufferedStreamClass();
    return *made;
}

void define_unbuffered_stream(py::module_ &m) {
    py::dict ns;
    ns["__doc__"] = R"(Reads the wrapped iterator in the caller's thread.

The stream must be an iterator (a list fails with TypeError at the first
next()); nothing is read from it until then. The wrapper is an iterator
and a context manager: each next() returns the stream's next item, and
the stream's end and every error reach the caller unchanged.
With LOG_LEVEL=DEBUG (read at each failure) each error of the stream is
logged with its traceback, credentials masked, before it goes on. No
thread and no lock: one consumer at a time, as for the wrapped iterator.)";
    py::NativeIterator<UnbufferedReading>::define(
        m, "_UnbufferedReading", "vantorel_protocol.utils.buffered_stream._UnbufferedReading");
    unbuffered_stream_class().module = m;
    py::object cls =
        py::PyClass(m, "UnbufferedStream", py::make_tuple(py::python_imports().builtins_object),
                    ns)
        .def_init([](py::object self, py::object stream) { self.attr("stream"_id) = std::move(stream); },
                  py::arg("stream"))
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [m](py::handle self) { return unbuffered_next(self, m); })
        .def("stop", [](py::object) {},
             R"(Does nothing and returns None.

It lets a caller stop either wrapper the same way. The stream is not
closed and can still be read.)")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](py::object self, py::object, py::object, py::object) { self.attr("stop"_id)(); },
            py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"))
        .type();
    // Every method that reading through an instance would call, the making,
    // the attribute writes and the finalizer included.
    unbuffered_stream_class().own =
        py::OwnMethods(cls, {"__new__", "__init__", "__iter__", "__next__", "__enter__",
                             "__exit__", "stop", "__setattr__", "__del__"});
}

// ---------------------------------------------------------------------------
// BufferedStream

// The read-ahead side of one BufferedStream: what its pool job works on.
class StreamReader {
public:
    StreamReader(py::module_ module, py::object stream, py::object buffer, py::object owner)
        : module_(std::move(module)),
          stream_(std::move(stream)),
          buffer_(std::move(buffer)),
          owner_(std::move(owner)) {}

    // The reader job: the stream's items into the buffer, then what ended the
    // stream (only RequestStreamUserTooSlow reaches the consumer), then
    // END_OF_QUEUE. An error that is not an Exception ends the job after the
    // end marker, and the job's future holds it.
    void run() {
        std::exception_ptr failure;
        try {
            read();
        } catch (...) {
            py::rethrow_forced_unwind();
            failure = std::current_exception();
        }
        offer(module_.attr("END_OF_QUEUE"_id));
        if (failure) std::rethrow_exception(failure);
    }

    void stop() { stopped_ = true; }

    // Consumer side: true once the consumer has taken END_OF_QUEUE.
    bool exhausted() const { return exhausted_; }
    void set_exhausted() { exhausted_ = true; }

private:
    // True when nobody will take entries any more: the wrapper was stopped or
    // collected, or the interpreter is exiting.
    bool consumer_gone() const {
        return stopped_ || py::exit_started() ||
               PyWeakref_GetObject(owner_.ptr()) == Py_None;
    }

    // Puts `entry` into the buffer, waiting for room while the consumer is
    // there; false when it went away first.
    bool offer(py::handle entry) const {
        py::object put = buffer_.attr("put"_id);
        py::object full = module_.attr("Full"_id);
        for (;;) {
            try {
                put(entry, true, kRoomCheckSeconds);
                return true;
            } catch (py::error_already_set &e) {
                if (!e.matches(full)) throw;
            }
            if (consumer_gone()) return false;
        }
    }

    void read() {
        try {
            auto iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(stream_.ptr()));
            if (!iterator) throw py::error_already_set();
            while (!consumer_gone()) {
                auto item = py::try_next(iterator);
                if (!item) return;
                if (!offer(*item)) return;
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            handle_failure(e);
        }
    }

    void handle_failure(const py::error_already_set &e) {
        py::handle error = py::caught(e);
        py::object logger = module_.attr("logger"_id);
        py::object grpc = module_.attr("grpc"_id);
        if (e.matches(grpc.attr("RpcError"_id))) {
            log_rpc_error(logger, grpc.attr("StatusCode"_id), error);
        } else if (e.matches(module_.attr("RequestStreamUserTooSlow"_id))) {
            offer(error);  // raised again by the consumer, its traceback continued
        } else {
            log_error(logger, "Error fetching from stream", error);
        }
    }

    static void log_rpc_error(py::handle logger, py::handle codes, py::handle error) {
        // Errors raised by a call carry their status code; a bare RpcError
        // has none and is logged like an unexpected code.
        py::object code_of = py::getattr(error, "code", py::none());
        py::object code = PyCallable_Check(code_of.ptr()) ? code_of() : py::none();
        if (code.equal(codes.attr("DEADLINE_EXCEEDED"_id))) {
            logger.attr("debug"_id)(
                "RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.");
        } else if (code.equal(codes.attr("CANCELLED"_id))) {
            logger.attr("debug"_id)(
                "RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.");
        } else if (code.equal(codes.attr("UNAVAILABLE"_id))) {
            logger.attr("debug"_id)("RPC UNAVAILABLE. Likely due to the API being down.");
        } else {
            log_error(logger, py::exception_message_masked(error), error);
        }
    }

    py::module_ module_;
    py::object stream_;
    py::object buffer_;
    py::object owner_;  // a weak reference to the wrapper
    std::atomic<bool> stopped_{false};
    bool exhausted_ = false;
};

StreamReader &reader_of(py::handle self) {
    return self.attr("_reader"_id).cast<StreamReader &>();
}

// Waits for the oldest entry of the buffer, at most SINGLE_BUFFER_WAIT_SECONDS.
// Nothing owned by C++ is on the stack during the wait (see the top of the
// file).
py::object take(py::handle self, const py::module_ &m) {
    PyObject *buffer = PyObject_GetAttr(self.ptr(), "buffer"_id.ptr());
    if (buffer == nullptr) throw py::error_already_set();
    PyObject *timeout = PyObject_GetAttr(m.ptr(), "SINGLE_BUFFER_WAIT_SECONDS"_id.ptr());
    if (timeout == nullptr) {
        Py_DECREF(buffer);
        throw py::error_already_set();
    }
    PyObject *entry = PyObject_CallMethod(buffer, "get", "OO", Py_True, timeout);
    Py_DECREF(timeout);
    Py_DECREF(buffer);
    if (entry == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(entry);
}

// A wait that passed empty: RequestStreamEmpty, or RequestStreamTimeout once
// the overall limit is used up.
[[noreturn]] void raise_wait_timeout(py::handle self, const py::module_ &m) {
    py::object now = m.attr("time"_id).attr("time"_id);
    py::object start = self.attr("start_time"_id);
    py::object total = m.attr("TOTAL_BUFFER_EXECUTION_SECONDS"_id);
    if (now() - start >= total) {
        py::raise(m.attr("RequestStreamTimeout"_id),
              py::str("Timeout waiting for runner item after {} seconds. Took {} seconds which is "
                      "too long to complete the overall request of streamed requests from the "
                      "user.")
                  .format(total, now() - start));
    }
    py::raise(m.attr("RequestStreamEmpty"_id),
          py::str("Timeout waiting for runner item after {} seconds. This could indicate the "
                  "user is sending a request stream too slowly between chunks.")
              .format(m.attr("SINGLE_BUFFER_WAIT_SECONDS"_id)));
}

py::object buffered_next(py::handle self, const py::module_ &m) {
    // A stream read to its end stays ended: nothing will come after the end
    // marker, so a further read does not wait for it.
    if (reader_of(self).exhausted()) throw py::stop_iteration();
    py::object entry;
    try {
        entry = take(self, m);
    } catch (py::error_already_set &e) {
        if (!e.matches(m.attr("Empty"_id))) throw;
        raise_wait_timeout(self, m);
    }
    if (entry.is(m.attr("END_OF_QUEUE"_id))) {
        reader_of(self).set_exhausted();
        throw py::stop_iteration();
    }
    if (py::isinstance(entry, m.attr("RequestStreamUserTooSlow"_id))) {
        py::raise(py::type::handle_of(entry), entry);
    }
    return entry;
}

void buffered_init(const py::module_ &m, py::handle buffered_stream_class, py::object self,
                   py::object stream, py::object buffer_size) {
    self.attr("stream"_id) = stream;
    py::object buffer = m.attr("Queue"_id)("maxsize"_a = buffer_size);
    self.attr("buffer"_id) = buffer;
    self.attr("buffer_size"_id) = buffer_size;
    auto owner = py::reinterpret_steal<py::object>(PyWeakref_NewRef(self.ptr(), nullptr));
    if (!owner) throw py::error_already_set();
    py::object reader =
        py::cast(std::make_shared<StreamReader>(m, std::move(stream), buffer, std::move(owner)));
    self.attr("_reader"_id) = reader;
    // Subclasses share the one pool: it is always BufferedStream's.
    py::object pool = buffered_stream_class.attr("get_executor"_id)();
    self.attr("_future"_id) = pool.attr("submit"_id)(reader.attr("run"_id));
    self.attr("start_time"_id) = m.attr("time"_id).attr("time"_id)();
}

void buffered_stop(py::handle self) {
    py::object reader = py::getattr(self, "_reader", py::none());
    if (!reader.is_none()) reader.cast<StreamReader &>().stop();
    py::object future = py::getattr(self, "_future", py::none());
    if (!future.is_none() && !py::truthy(future.attr("done"_id)())) future.attr("cancel"_id)();
}

py::object get_executor(const py::module_ &m, py::handle cls) {
    return py::with_lock(cls.attr("_lock"_id), [&] {
        py::object pool = cls.attr("_threadpool"_id);
        if (pool.is_none() || py::truthy(pool.attr("_shutdown"_id))) {
            pool = m.attr("ThreadPoolExecutor"_id)(
                "max_workers"_a = m.attr("BUFFERED_STREAM_THREAD_POOL_SIZE"_id),
                "thread_name_prefix"_a = "BufferedStream");
            cls.attr("_threadpool"_id) = pool;
        }
        return pool;
    });
}

void shutdown_executor(py::handle cls) {
    py::with_lock(cls.attr("_lock"_id), [&] {
        py::object pool = cls.attr("_threadpool"_id);
        if (pool.is_none() || py::truthy(pool.attr("_shutdown"_id))) return;
        pool.attr("shutdown"_id)("wait"_a = true);
        cls.attr("_threadpool"_id) = py::none();
    });
}

template <class F>
py::object classmethod(const char *name, F &&f, const char *doc) {
    return py::python_imports().builtins_classmethod(
        py::cpp_function(std::forward<F>(f), py::name(name), py::arg("cls"), doc));
}

void define_buffered_stream(py::module_ &m) {
    py::class_once<StreamReader, std::shared_ptr<StreamReader>>(
        m, "_StreamReader", [](py::class_<StreamReader, std::shared_ptr<StreamReader>> &cls) {
            cls.def("run", &StreamReader::run).def("stop", &StreamReader::stop);
        });

    py::dict ns;
    ns["__doc__"] = R"(Reads the wrapped stream ahead on a shared thread pool into a small bounded buffer.

The stream is any iterable; buffer_size is how many items may wait in the
buffer (0 or less: no limit). Reading
starts at construction, on one of the BUFFERED_STREAM_THREAD_POOL_SIZE
(32) threads that every BufferedStream of the process shares; further
readers wait for a free thread. An iterator and a context manager that
stops the reader on leaving.

next() waits at most SINGLE_BUFFER_WAIT_SECONDS (63 s by default) for an
item and then raises RequestStreamEmpty, or RequestStreamTimeout once
TOTAL_BUFFER_EXECUTION_SECONDS (1840 s) have passed since construction. A
RequestStreamUserTooSlow of the stream is raised by next() after the
items read before it; any other failure of the stream (a gRPC error
included) is logged and ends the iteration. The runner itself uses
UnbufferedStream.)";
    ns["_threadpool"] = py::none();
    ns["_lock"] = m.attr("threading"_id).attr("Lock"_id)();
    py::PyClass cls(m, "BufferedStream",
                     py::make_tuple(py::python_imports().builtins_object), ns);
    py::object type = cls.type();
    cls.attr("get_executor",
             classmethod(
                 "get_executor", [m](py::object cls) { return get_executor(m, cls); },
                 R"(Returns the reader pool that every BufferedStream of the process shares.

It is made first when there is none or it was shut down. Thread-safe.)"))
        .attr("shutdown_executor",
              classmethod(
                  "shutdown_executor", [](py::object cls) { shutdown_executor(cls); },
                  R"(Shuts the shared reader pool down and blocks until its readers have ended.

Returns None; the next BufferedStream makes a new pool. A reader whose
wrapper is stopped or gone ends once its current read of the stream
returns. Do not call it while wrappers are being made.)"))
        .def_init(
            [m, type](py::object self, py::object stream, py::object buffer_size) {
                buffered_init(m, type, std::move(self), std::move(stream), std::move(buffer_size));
            },
            py::arg("stream"), py::arg("buffer_size") = 2)
        .def("run", [](py::object self) { reader_of(self).run(); },
             R"(The reader job, which the constructor has already put on the shared pool.

Puts the stream's items into the buffer, then the end marker. It blocks
while the buffer is full, until the consumer takes an item or is gone
(stop(), the wrapper collected, the interpreter exiting). Not for
callers.)")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [m](py::handle self) { return buffered_next(self, m); })
        .def("stop", [](py::object self) { buffered_stop(self); },
             R"(Stops reading ahead and returns None at once.

A reader that has not started is withdrawn, and a running one ends once
its current read of the stream returns. The stream is not closed. next()
still returns the items already buffered, then ends the iteration or
raises RequestStreamEmpty after its wait.)")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](py::object self, py::object, py::object, py::object) { self.attr("stop"_id)(); },
            py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
}

}  // namespace

bool is_own_unbuffered_stream_class(py::handle cls) {
    return unbuffered_stream_class().own.kept_by(cls);
}

py::object unbuffered_reading(py::object stream) {
    py::require_iterator(stream);
    return py::NativeIterator<UnbufferedReading>::make(unbuffered_stream_class().module,
                                                       std::move(stream));
}

}  // namespace vantorel::utils

namespace vantorel::modules {

void exec_buffered_stream(py::module_ &m) {
    // The package's first import of the constants: their consistency checks
    // run here, and a broken chain stops this module's load.
    py::from_import(m, "vantorel_protocol.utils.constants",
                     {"BUFFERED_STREAM_THREAD_POOL_SIZE", "END_OF_QUEUE",
                      "SINGLE_BUFFER_WAIT_SECONDS", "TOTAL_BUFFER_EXECUTION_SECONDS",
                      "RequestStreamEmpty", "RequestStreamTimeout", "RequestStreamUserTooSlow"});
    py::import_as(m, "threading", "threading");
    py::import_as(m, "time", "time");
    py::from_import(m, "concurrent.futures", {"ThreadPoolExecutor"});
    py::from_import(m, "queue", {"Empty", "Full", "Queue"});
    py::import_as(m, "grpc", "grpc");
    py::from_import(m, "vantorel.utils.logging", {"logger"});

    utils::define_unbuffered_stream(m);
    utils::define_buffered_stream(m);
}

}  // namespace vantorel::modules
