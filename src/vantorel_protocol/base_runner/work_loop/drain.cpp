// Calls whose item has its answer, and the drain of the requests such a call
// leaves unread.
//
// The client library reports a call done only once its responses are read.
// A stream hook that returned before the end of its requests leaves some, so
// the call is handed here: a few threads shared by every poll thread of the
// process read and drop what the platform still sends, until it ends the call
// or the drain's time limit (counted from the hand-off) passes, when the call
// is cancelled. The poll thread goes on to its next work call at once.
//
// Until the sending thread has taken the request side's end (and with it every
// answer queued before it), a stop does not cancel an answered call outright:
// it waits for that hand-off first, a few seconds at most.
//
// Threads: at most kDrainReaders readers, each blocked in next(call) of one
// call, and one keeper that cancels the calls whose limit has passed (a cancel
// is what ends a read that waits on a silent platform). Idle, they end after
// kIdleLinger, or at once when a stop retires them. They are daemon threads of
// the interpreter, ended and joined by a stop and by the exit.
//
// `Drains` holds the process's state: Python objects only with the GIL;
// the queue and the counts behind `mu`, which is never held while Python runs
// or the GIL is awaited.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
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
#include <thread>
#include <vector>

namespace vantorel::base_runner::work_loop {

using namespace py::name_literals;

using Clock = std::chrono::steady_clock;

struct Answer {
    py::object call, runner;  // GIL-guarded
    std::shared_ptr<native::SendHandOff> sent;
    const void *end = nullptr;  // END_OF_QUEUE: the last request of every call
    // Set before the answer is queued for a drain, then read-only.
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point given_at = Clock::now();  // when the hook's answer was complete
    bool cancelled = false;  // GIL-guarded
    bool overdue = false;    // guarded by Drains::mu: the keeper has cancelled it
};

namespace {

// Reads at most this many calls at once, whatever the number being drained.
constexpr int kDrainReaders = 2;
// An idle drain thread waits this long for the next call before it ends: a
// worker that serves such items one after the other keeps its threads.
constexpr auto kIdleLinger = std::chrono::seconds(5);
// The longest a stop waits for its runner's answers to go out: the sending
// thread takes a 20 MB answer within tens of milliseconds, but a platform that
// reads nothing more would hold the stop for good.
constexpr auto kAnswerHandOff = std::chrono::seconds(3);
// A call cancelled once its answer is sent but before the platform has read it
// loses the answer there; so a stop within this time of the answer waits for
// the call's end, not only for the sending thread to take it.
constexpr auto kPlatformReads = std::chrono::seconds(1);

struct Drains {
    // GIL-guarded.
    std::vector<std::shared_ptr<Answer>> answered;  // answered calls not settled yet
    std::vector<py::object> threads;                // the drain threads started, for joins
    std::vector<py::object> starting;               // in another thread's start() now

    std::mutex mu;
    std::condition_variable work;    // a call queued, or the readers retired
    std::condition_variable keeper;  // a call queued, or the keeper retired
    std::condition_variable settled; // a call left `draining`
    std::deque<std::shared_ptr<Answer>> queue;       // guarded by mu: waiting for a reader
    std::vector<std::shared_ptr<Answer>> draining;   // guarded by mu: queued or being read
    int readers = 0;        // guarded by mu: alive
    int idle_readers = 0;   // guarded by mu: waiting for a call
    bool keeper_alive = false;  // guarded by mu
    bool retire = false;    // guarded by mu: idle threads end now
};

Drains &drains() {
    static auto *per_process = new py::PerProcess<Drains>();  // used until the process ends
    return per_process->get();
}

template <class T>
void erase_one(std::vector<T> &items, const T &item) {
    auto it = std::find(items.begin(), items.end(), item);
    if (it != items.end()) items.erase(it);
}

void cancel(Answer &answer) {
    if (answer.cancelled) return;
    answer.cancelled = true;
    try {
        answer.call.attr("cancel"_id)();
    } catch (py::error_already_set &e) {
        // A host's stub may give calls whose cancel raises; the drain still ends.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The answer is no longer the drain's: taken out of every list, and its
// references dropped with the GIL held by the caller's `answer` going.
void settle(Drains &d, const std::shared_ptr<Answer> &answer) {
    {
        std::lock_guard<std::mutex> lock(d.mu);
        erase_one(d.draining, answer);
        auto it = std::find(d.queue.begin(), d.queue.end(), answer);
        if (it != d.queue.end()) d.queue.erase(it);
    }
    d.settled.notify_all();
    // Last: `answered` owns a reference that must not go under the mutex.
    erase_one(d.answered, answer);
}

// Cancels the call; one that no reader has taken yet leaves the drain at once
// (a reader's read ends with the cancel, and the reader settles it).
void cancel_call(Drains &d, const std::shared_ptr<Answer> &answer) {
    cancel(*answer);
    bool queued;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        queued = std::find(d.queue.begin(), d.queue.end(), answer) != d.queue.end();
    }
    if (queued) settle(d, answer);
}

// Waits, a bounded time in all, until the sending thread of each call has
// taken its last request and, for an answer given moments ago, until the
// platform has ended the call. On the main thread signal handlers run between
// slices; what they raise comes out of here.
void wait_for_hand_offs(const std::vector<std::shared_ptr<Answer>> &answers) {
    // At exit no step waits on the platform for more than about a second.
    const Clock::duration budget = py::exit_started() ? Clock::duration(py::kExitWait)
                                                      : Clock::duration(kAnswerHandOff);
    const auto until = Clock::now() + budget;
    const bool main = py::on_main_thread();
    for (const auto &answer : answers) {
        bool taken = false;
        for (;;) {
            if (answer->cancelled || py::bool_(answer->call.attr("done"_id)())) break;
            const auto now = Clock::now();
            const auto left = (taken ? std::min(until, answer->given_at + kPlatformReads) : until) - now;
            if (left <= Clock::duration::zero()) break;
            const auto slice = std::min<Clock::duration>(left, py::kSignalSlice);
            if (taken) {
                // The platform's end of the call has no event to wait on.
                const auto poll = std::min<Clock::duration>(slice, std::chrono::milliseconds(5));
                py::without_gil([&] { std::this_thread::sleep_for(poll); });
            } else {
                native::SendHandOff &sent = *answer->sent;
                const void *end = answer->end;
                taken = py::without_gil([&] { return sent.wait_taken(end, slice); });
            }
            if (main) py::check_signals();
        }
    }
}

// Cancels the calls once their answers have gone out (wait_for_hand_offs);
// an interrupt of the wait cancels them at once and goes on.
void cancel_when_sent(Drains &d, const std::vector<std::shared_ptr<Answer>> &answers) {
    try {
        wait_for_hand_offs(answers);
    } catch (...) {
        py::rethrow_forced_unwind();
        for (const auto &answer : answers) cancel(*answer);
        throw;
    }
    for (const auto &answer : answers) cancel_call(d, answer);
}

// Reads and drops what the platform still sends on the call, until it ends
// the call or a cancel (the limit, a stop) ends the read. Needs the GIL; the
// read lets go of it while it waits.
void read_to_end(Answer &answer) {
    if (!answer.cancelled && Clock::now() >= answer.deadline) cancel(answer);
    // A read that the reader gave up on (a client's gap too long) may still
    // wait in the call, and the library fails a second one at once.
    await_given_up_reads(answer.call);
    for (;;) {
        PyObject *response = PyIter_Next(answer.call.ptr());
        if (response == nullptr) break;
        Py_DECREF(response);
    }
    // Its end, a cancel or an error of the platform: nothing is left to read.
    if (PyErr_Occurred()) PyErr_Clear();
}

void start_thread(Drains &d, const char *name, void (*body)(Drains &)) {
    Drains *state = &d;
    py::object thread = py::make_thread(name, true, [state, body] { body(*state); });
    // Recorded before it starts: an interrupt in start() still leaves it to join.
    // Kept apart until start() returns: until then it is not alive, and a
    // retire on another thread would take it for one that has ended.
    d.starting.push_back(thread);
    auto started = [&] {
        auto it = std::find_if(d.starting.begin(), d.starting.end(),
                               [&](const py::object &t) { return t.is(thread); });
        if (it != d.starting.end()) d.starting.erase(it);
        d.threads.erase(std::remove_if(d.threads.begin(), d.threads.end(),
                                       [](const py::object &t) { return !py::truthy(t.attr("is_alive"_id)()); }),
                        d.threads.end());
        d.threads.push_back(thread);
    };
    try {
        thread.attr("start"_id)();
    } catch (...) {
        py::rethrow_forced_unwind();
        started();
        throw;
    }
    started();
}

void reader(Drains &d) {
    for (;;) {
        std::shared_ptr<Answer> answer = py::without_gil([&] {
            std::unique_lock<std::mutex> lock(d.mu);
            ++d.idle_readers;
            const auto until = Clock::now() + kIdleLinger;
            while (d.queue.empty() && !d.retire) {
                if (d.work.wait_until(lock, until) == std::cv_status::timeout) break;
            }
            --d.idle_readers;
            std::shared_ptr<Answer> next;
            if (d.queue.empty()) {
                --d.readers;  // decided under the lock: a new call then starts a reader
                return next;
            }
            next = std::move(d.queue.front());
            d.queue.pop_front();
            return next;
        });
        if (!answer) return;
        try {
            // A call queued by a runner that has stopped since: its stop may
            // have passed already, so its answer's hand-off is awaited here.
            if (!answer->cancelled && RunnerView(answer->runner).is_stop()) cancel_when_sent(d, {answer});
            read_to_end(*answer);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                settle(d, answer);
                throw;
            }
        }
        settle(d, answer);
        answer.reset();
    }
}

void keeper(Drains &d) {
    for (;;) {
        std::vector<std::shared_ptr<Answer>> overdue;
        const bool end = py::without_gil([&] {
            std::unique_lock<std::mutex> lock(d.mu);
            for (;;) {
                auto earliest = Clock::time_point::max();
                for (const auto &answer : d.draining) {
                    if (!answer->overdue) earliest = std::min(earliest, answer->deadline);
                }
                const auto now = Clock::now();
                if (earliest == Clock::time_point::max()) {
                    if (!d.draining.empty()) {
                        // Every call left is cancelled and ends with its read.
                        d.keeper.wait_for(lock, kIdleLinger);
                        continue;
                    }
                    if (d.retire ||
                        (!d.keeper.wait_for(lock, kIdleLinger, [&] { return d.retire || !d.draining.empty(); }) &&
                         d.draining.empty())) {
                        d.keeper_alive = false;
                        return true;
                    }
                    continue;
                }
                if (earliest <= now) break;
                d.keeper.wait_until(lock, earliest);
            }
            const auto now = Clock::now();
            for (const auto &answer : d.draining) {
                if (!answer->overdue && answer->deadline <= now) {
                    answer->overdue = true;
                    overdue.push_back(answer);
                }
            }
            return false;
        });
        if (end) return;
        // Its answer has gone out long since: the platform holds the call past
        // any client's pace. One not being read yet leaves at once.
        for (auto &answer : overdue) {
            cancel_call(d, answer);
        }
    }
}

// How long a drain may last, from its hand-off.
Clock::duration drain_limit(const PollThread &thread) {
    py::object limit = setting("_DRAIN_LIMIT_SECONDS"_id);
    if (limit.is_none()) limit = later_read_timeout(thread);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit.cast<double>()));
}

// Joins the drain threads, within `seconds`, once nothing is drained any
// more: the reads of cancelled calls end within milliseconds, so a drain
// still running after kExitWait is another runner's, and its threads are
// left to it.
void retire_threads(Drains &d, double seconds) {
    const bool idle = py::without_gil([&] {
        std::unique_lock<std::mutex> lock(d.mu);
        if (!d.settled.wait_for(lock, py::kExitWait, [&] { return d.draining.empty(); })) return false;
        d.retire = true;
        return true;
    });
    if (!idle) return;
    d.work.notify_all();
    d.keeper.notify_all();
    // A thread still in its starter's start() is left to the next retire
    // (start()'s own, once its poll threads have ended).
    std::vector<py::object> threads;
    threads.swap(d.threads);
    for (auto &thread : threads) {
        if (thread.is(py::python_imports().threading_current_thread())) continue;
        if (py::truthy(thread.attr("is_alive"_id)())) thread.attr("join"_id)(seconds);
    }
}

}  // namespace

void answer_given(Pass &pass) {
    if (pass.answer || pass.call.is_none()) return;
    auto answer = std::make_shared<Answer>();
    answer->call = pass.call;
    answer->runner = pass.thread->runner;
    answer->sent = pass.sent;
    answer->end = module().attr("END_OF_QUEUE"_id).ptr();
    drains().answered.push_back(answer);
    pass.answer = std::move(answer);
}

void answer_settled(Pass &pass) {
    if (!pass.answer) return;
    std::shared_ptr<Answer> answer = std::move(pass.answer);
    bool queued;
    {
        Drains &d = drains();
        std::lock_guard<std::mutex> lock(d.mu);
        queued = std::find(d.draining.begin(), d.draining.end(), answer) != d.draining.end();
    }
    if (!queued) erase_one(drains().answered, answer);
}

void drain_in_background(Pass &pass) {
    answer_given(pass);
    std::shared_ptr<Answer> answer = pass.answer;
    // The call comes from the stub, which a host may have replaced.
    if (!PyIter_Check(answer->call.ptr())) return;
    // Never within kPlatformReads of the answer, whatever the limit.
    answer->deadline = answer->given_at + std::max<Clock::duration>(drain_limit(*pass.thread), kPlatformReads);
    Drains &d = drains();
    bool start_reader = false, start_keeper = false;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.queue.push_back(answer);
        d.draining.push_back(answer);
        d.retire = false;
        if (d.idle_readers < static_cast<int>(d.queue.size()) && d.readers < kDrainReaders) {
            ++d.readers;
            start_reader = true;
        }
        if (!d.keeper_alive) {
            d.keeper_alive = true;
            start_keeper = true;
        }
    }
    d.work.notify_one();
    if (!start_keeper) d.keeper.notify_one();
    try {
        if (start_keeper) start_thread(d, "drain-keeper", keeper);
    } catch (...) {
        py::rethrow_forced_unwind();
        std::lock_guard<std::mutex> lock(d.mu);
        d.keeper_alive = false;
        if (start_reader) --d.readers;
        throw;
    }
    try {
        if (start_reader) start_thread(d, "drain-reader", reader);
    } catch (...) {
        py::rethrow_forced_unwind();
        std::lock_guard<std::mutex> lock(d.mu);
        --d.readers;
        throw;
    }
}

bool answer_pending(py::handle call) {
    for (const auto &answer : drains().answered) {
        if (answer->call.is(call)) return true;
    }
    return false;
}

void end_drains(py::handle runner, bool wait_for_answers) {
    Drains &d = drains();
    std::vector<std::shared_ptr<Answer>> ours;
    for (const auto &answer : d.answered) {
        if (answer->runner.is(runner)) ours.push_back(answer);
    }
    if (wait_for_answers) {
        cancel_when_sent(d, ours);
    } else {
        for (const auto &answer : ours) cancel_call(d, answer);
    }
    retire_threads(d, py::exit_started() ? std::chrono::duration<double>(py::kExitWait).count() : 5.0);
}

void define_drain(py::module_ &m) {
    // How long the drain of a call's unread requests may last, in seconds;
    // None: the reader's own limit for a later request.
    m.attr("_DRAIN_LIMIT_SECONDS"_id) = py::none();
    static bool registered = false;  // a module body that runs again registers nothing more
    if (registered) return;
    registered = true;
    py::at_exit(py::ExitStep::end_drains, py::cpp_function([] {
        // The runners' stops (an earlier step) have waited for their answers.
        Drains &d = drains();
        std::vector<std::shared_ptr<Answer>> left;
        left.swap(d.answered);
        for (auto &answer : left) cancel(*answer);
        {
            std::lock_guard<std::mutex> lock(d.mu);
            d.queue.clear();
            d.draining.clear();
        }
        left.clear();  // the last references, with the GIL and without the mutex
        retire_threads(d, std::chrono::duration<double>(py::kExitWait).count());
    }));
}

}  // namespace vantorel::base_runner::work_loop
