// The reader pool of a poll thread: one worker thread that runs the blocking
// reads of the poll thread's calls, so that the poll thread waits in steps
// and never inside the gRPC library.
//
// It does what a one-worker ThreadPoolExecutor running next(call) would do,
// without the Python-level future, work item and locks of each read, and
// hands a finished read over with the GIL already released, so that the
// poll thread wakes to a free interpreter instead of queueing for it behind
// the worker.
//
// State shared with the worker lives in `Shared`, behind one mutex that is
// never held while Python runs or the GIL is awaited. The Python objects of
// a read (its call, its response or error) are touched only with the GIL.
// Workers are daemon threads that the exit shuts down and joins before the
// interpreter joins its own pools' workers, as it does for those.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "native/heap_thresholds.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/threads.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace vantorel::base_runner::work_loop {

using namespace py::name_literals;

// One read: next(stream) on the worker. Its Python fields are owned
// references, read and cleared only with the GIL held.
class ReadJob : public std::enable_shared_from_this<ReadJob> {
public:
    explicit ReadJob(py::handle stream) : call_(stream.ptr()), stream_(stream.inc_ref().ptr()) {}

    ReadJob(const ReadJob &) = delete;
    ReadJob &operator=(const ReadJob &) = delete;

    ~ReadJob() {
        // Every path drops the last reference with the GIL held; should one
        // not, leaking beats touching reference counts without the GIL.
        if (PyGILState_Check()) clear();
    }

    enum class State { kPending, kRunning, kDone, kCancelled };

private:
    friend class ReaderPool;
    friend struct GivenUpRead;
    friend bool read_given_up(py::handle call);

    void clear() {
        Py_CLEAR(stream_);
        Py_CLEAR(value_);
        Py_CLEAR(type_);
        Py_CLEAR(error_);
        Py_CLEAR(trace_);
    }

    // Runs the read; needs the GIL.
    void run() {
        value_ = PyIter_Next(stream_);
        if (value_ == nullptr) {
            if (PyErr_Occurred()) {
                PyErr_Fetch(&type_, &error_, &trace_);
            } else {
                ended_ = true;
            }
        }
        Py_CLEAR(stream_);
    }

    const void *call_;  // what it reads, for identity only
    PyObject *stream_;
    PyObject *value_ = nullptr;
    PyObject *type_ = nullptr, *error_ = nullptr, *trace_ = nullptr;  // the read's error
    bool ended_ = false;            // the call had no more responses
    State state_ = State::kPending;  // guarded by the pool's mutex
    bool abandoned_ = false;        // guarded by the pool's mutex: nobody will take the outcome
};

struct ReaderPool::Shared {
    std::mutex mu;
    std::condition_variable work;  // a read was queued, or the pool shut down
    std::condition_variable done;  // a read finished
    std::deque<std::shared_ptr<ReadJob>> queue;
    bool shut = false;
    bool wake_worker = false;  // a read was queued and the worker not yet woken for it
    py::object thread = py::none();  // the worker, once started (GIL-guarded)
};

// Reads given up while already running in a call (GIL-guarded): nobody
// takes their outcome, but until they return a second read of the same call
// fails at once in the library ("too many operations"), so whoever reads that
// call next leaves it alone (read_given_up).
struct GivenUpRead {
    std::shared_ptr<ReaderPool::Shared> shared;
    std::shared_ptr<ReadJob> job;

    bool running() const {
        std::lock_guard<std::mutex> lock(shared->mu);
        return job->state_ == ReadJob::State::kRunning;
    }
};

namespace {

// The pools of this process whose workers may still run, for the exit hook
// (GIL-guarded).
std::vector<std::weak_ptr<ReaderPool::Shared>> &live_pools() {
    static auto *pools = new py::PerProcess<std::vector<std::weak_ptr<ReaderPool::Shared>>>();
    return pools->get();
}

std::vector<GivenUpRead> &given_up_reads() {
    static auto *reads = new py::PerProcess<std::vector<GivenUpRead>>();
    return reads->get();
}

// Forgets the given-up reads that have returned since; with the GIL, for the
// worker of a replaced pool may go with its last one.
void forget_returned_reads() {
    auto &reads = given_up_reads();
    reads.erase(std::remove_if(reads.begin(), reads.end(),
                               [](const GivenUpRead &read) { return !read.running(); }),
                reads.end());
}

long long next_worker_number() {
    static long long made = 0;  // GIL-guarded
    return made++;
}

}  // namespace

// Marks the pool shut down; with `cancel_pending`, the reads not started yet
// are dropped. Returns them, for their references to go with the GIL held.
std::deque<std::shared_ptr<ReadJob>> ReaderPool::close(Shared &shared, bool cancel_pending) {
    std::deque<std::shared_ptr<ReadJob>> dropped;
    {
        std::lock_guard<std::mutex> lock(shared.mu);
        shared.shut = true;
        if (cancel_pending) {
            dropped.swap(shared.queue);
            for (auto &job : dropped) job->state_ = ReadJob::State::kCancelled;
        }
    }
    shared.work.notify_all();
    shared.done.notify_all();
    return dropped;
}

void ReaderPool::work(const std::shared_ptr<Shared> &shared) {
    // The responses it reads are built in its arena.
    native::note_heap_arena();
    // Keeps the inherited policy: under SCHED_BATCH a busy CPU made it wait a time slice per response.
    bool finished_one = false;
    for (;;) {
        std::shared_ptr<ReadJob> job = py::without_gil([&] {
            // The reader is woken only once the GIL is free, so it takes it
            // at once instead of queueing behind this thread.
            if (finished_one) shared->done.notify_all();
            std::unique_lock<std::mutex> lock(shared->mu);
            shared->work.wait(lock, [&] { return shared->shut || !shared->queue.empty(); });
            std::shared_ptr<ReadJob> next;
            if (!shared->queue.empty()) {
                next = std::move(shared->queue.front());
                shared->queue.pop_front();
                next->state_ = ReadJob::State::kRunning;
            }
            return next;
        });
        if (!job) return;  // shut down and nothing left to read
        job->run();
        bool abandoned;
        {
            std::lock_guard<std::mutex> lock(shared->mu);
            job->state_ = ReadJob::State::kDone;
            abandoned = job->abandoned_;
        }
        // A read nobody waits for any more (timed out, cancelled) drops its
        // outcome here, with the GIL and after the mutex: dropping it may run
        // a finalizer that lets go of the GIL, and a thread holding the GIL
        // that waits for the mutex would then never give it back.
        if (abandoned) job->clear();
        job.reset();
        finished_one = true;
    }
}

ReaderPool::ReaderPool() : shared_(std::make_shared<Shared>()) {
    auto &pools = live_pools();
    pools.erase(std::remove_if(pools.begin(), pools.end(),
                               [](const std::weak_ptr<Shared> &pool) { return pool.expired(); }),
                pools.end());
    pools.push_back(shared_);
}

ReaderPool::~ReaderPool() {
    // A pool dropped without shutdown() still lets its worker go.
    auto dropped = close(*shared_, true);
}

std::shared_ptr<ReadJob> ReaderPool::submit(py::handle stream) {
    // The call comes from the stub, which the host may have replaced: the
    // worker reads it through PyIter_Next, which does not look first.
    py::require_iterator(stream);
    auto job = std::make_shared<ReadJob>(stream);
    const bool exiting = py::exit_started();
    bool refused = exiting;
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        refused = refused || shared_->shut;
        if (!refused) {
            shared_->queue.push_back(job);
            // Woken by result() once this thread has let go of the GIL, so
            // that the worker does not wake only to queue for it.
            shared_->wake_worker = true;
        }
    }
    if (refused) {
        // The texts of the interpreter's own pools, which the reader knows.
        py::raise(PyExc_RuntimeError, exiting ? "cannot schedule new futures after interpreter shutdown"
                                              : "cannot schedule new futures after shutdown");
    }
    if (shared_->thread.is_none()) {
        std::shared_ptr<Shared> shared = shared_;
        // Recorded before it starts: a Ctrl-C that lands in start(), which
        // waits for the new thread to run, leaves a worker that the exit
        // must still join. A start that failed for any other reason started
        // nothing, and the next read tries again.
        shared_->thread = py::make_thread("reader-" + std::to_string(next_worker_number()), true,
                                          [shared] { work(shared); });
        try {
            shared_->thread.attr("start"_id)();
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_Exception)) shared_->thread = py::none();
            throw;
        }
    }
    return job;
}

std::optional<py::object> ReaderPool::result(ReadJob &job, py::handle seconds) {
    using clock = std::chrono::steady_clock;
    const bool limited = !seconds.is_none();
    const auto deadline =
        limited ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(seconds.cast<double>()))
                : clock::time_point::max();
    const bool main = py::on_main_thread();
    Shared &shared = *shared_;
    auto finished = [&] {
        return job.state_ == ReadJob::State::kDone || job.state_ == ReadJob::State::kCancelled;
    };
    bool done = false;
    for (;;) {
        // On the main thread the wait runs in slices, for signal handlers.
        auto slice = deadline - clock::now();
        if (main && slice > py::kSignalSlice) slice = py::kSignalSlice;
        if (slice < clock::duration::zero()) slice = clock::duration::zero();
        done = py::without_gil([&] {
            std::unique_lock<std::mutex> lock(shared.mu);
            // The worker is woken only now that the GIL is free (see submit).
            if (shared.wake_worker) {
                shared.wake_worker = false;
                shared.work.notify_one();
            }
            if (!limited && !main) {
                shared.done.wait(lock, finished);
                return true;
            }
            return shared.done.wait_for(lock, slice, finished);
        });
        if (done || clock::now() >= deadline) break;
        if (main) py::check_signals();
    }
    if (!done) return std::nullopt;
    if (job.state_ == ReadJob::State::kCancelled) {
        // A pending read dropped by a shutdown that cancels them, as a
        // cancelled future reports it.
        py::raise(py::python_imports().futures_cancelled_error);
    }
    // The worker is done with the job: its fields are this thread's now.
    if (job.value_ != nullptr) return py::reinterpret_steal<py::object>(std::exchange(job.value_, nullptr));
    // As next() would end: StopIteration at the call's end, else its error.
    if (job.ended_) py::raise(PyExc_StopIteration);
    if (job.type_ == nullptr) py::raise(PyExc_RuntimeError, "the outcome of a read was taken twice");
    PyErr_Restore(std::exchange(job.type_, nullptr), std::exchange(job.error_, nullptr),
                  std::exchange(job.trace_, nullptr));
    throw py::error_already_set();
}

void ReaderPool::cancel(ReadJob &job) {
    std::shared_ptr<ReadJob> dropped;
    bool given_up = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        given_up = cancel_locked(job, dropped);
    }
    if (!given_up) return;
    forget_returned_reads();
    given_up_reads().push_back({shared_, job.shared_from_this()});
}

bool ReaderPool::cancel_locked(ReadJob &job, std::shared_ptr<ReadJob> &dropped) {
    if (job.state_ == ReadJob::State::kPending) {
        job.state_ = ReadJob::State::kCancelled;
        auto &queue = shared_->queue;
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->get() == &job) {
                dropped = std::move(*it);  // released below, after the lock, with the GIL
                queue.erase(it);
                break;
            }
        }
        return false;
    }
    if (job.state_ != ReadJob::State::kRunning) return false;
    job.abandoned_ = true;
    return true;
}

bool read_given_up(py::handle call) {
    forget_returned_reads();
    const auto &reads = given_up_reads();
    return std::any_of(reads.begin(), reads.end(),
                       [&](const GivenUpRead &read) { return read.job->call_ == call.ptr(); });
}

void ReaderPool::shutdown(bool cancel_pending) { auto dropped = close(*shared_, cancel_pending); }

void define_reader_pool_exit_hook() {
    static bool registered = false;  // a module body that runs again registers nothing more
    if (registered) return;
    registered = true;
    py::at_exit(py::ExitStep::close_reader_pools, py::cpp_function([] {
        std::vector<py::object> workers;
        for (const auto &weak : live_pools()) {
            auto shared = weak.lock();
            if (!shared) continue;
            auto dropped = ReaderPool::close(*shared, true);
            if (!shared->thread.is_none()) workers.push_back(shared->thread);
        }
        live_pools().clear();
        // As the interpreter joins the workers of its own pools: a read still
        // running ends when the runner's stop (an earlier step) cancels its call.
        for (auto &worker : workers) {
            if (py::truthy(worker.attr("is_alive"_id)())) worker.attr("join"_id)();
        }
    }));
}

}  // namespace vantorel::base_runner::work_loop
