// Calls whose item has its answer, and the drain of the requests such a call
// leaves unread.
//
// An answer is the platform's from the moment the hook gives it (a predict
// hook's return, each output a generate or stream hook yields): from then on
// the call is kept here until it is done, and no stop cancels it while the
// answer is still going out. The platform drops what it has received but not
// read when a call is cancelled, so a stop waits for the platform to end the
// call, or for the answer's last byte to have left and the platform to have
// had kPlatformReads to read it. The wait is bounded by one figure,
// `_ANSWER_WAIT_SECONDS`, counted from the last progress of the call's
// request side (each request the sending thread takes): an answer that makes
// no progress for that long is given up, with a warning naming its item.
//
// The client library reports a call done only once its responses are read.
// A stream hook that returned before the end of its requests leaves some, so
// the call is handed to a few threads shared by every poll thread of the
// process, which read and drop what the platform still sends until it ends
// the call, or until the drain's limit (counted from the hand-off) passes,
// when the call is cancelled. The poll thread goes on at once.
//
// Threads: at most kDrainReaders readers and one keeper. A reader reads one
// response at a time and takes its turn with the other drained calls, so a
// flooding call holds no reader; a read is left to wait on a silent platform
// only while no other call waits for a reader (a cancel is what ends such a
// read, and the keeper cancels it once it has waited kSilentRead). The keeper
// also cancels the calls past their limit. A call that the platform ends with
// nothing left to read leaves at once, by its done callback. Idle, the threads
// end after kIdleLinger, or at once when a stop retires them. They are daemon
// threads of the interpreter, ended and joined by a stop and by the exit.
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
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantorel::base_runner::work_loop {

using namespace py::name_literals;

using Clock = std::chrono::steady_clock;

struct Answer {
    py::object call, runner, item_id;  // GIL-guarded
    std::shared_ptr<native::SendHandOff> sent;
    const void *end = nullptr;  // END_OF_QUEUE: the last request of every call
    Clock::time_point given_at = Clock::now();  // the hook's first output
    std::int64_t bytes = 0;  // GIL-guarded: the size of what the hook gave
    // The requests queued on the call up to its last given output, its start
    // message included: written by the poll thread, read by the keeper.
    std::atomic<long long> requests{1};
    bool cancelled = false;  // GIL-guarded
    bool given_up = false;   // GIL-guarded: logged as given up
    // Set before the answer is queued for a drain, then read-only.
    Clock::time_point deadline = Clock::time_point::max();
    Clock::duration bound{};  // _ANSWER_WAIT_SECONDS at the hand-off
    // Guarded by Drains::mu.
    bool queued = false;                          // waiting for a reader
    Clock::time_point queued_at{};                // when it last entered the queue
    Clock::time_point read_since = Clock::time_point::max();  // a reader's read began
    bool overdue = false;                         // the keeper has cancelled it
    // Set before the hand-off, then read-only: a read that the poll thread's
    // reader gave up on (a client's gap too long) still waits in the call,
    // and the library fails a second read at once; so no drain reader takes
    // it, and the keeper cancels it once its answer is out.
    bool read_elsewhere = false;
};

namespace {

// Reads at most this many calls at once, whatever the number being drained.
constexpr int kDrainReaders = 2;
// An idle drain thread waits this long for the next call before it ends: a
// worker that serves such items one after the other keeps its threads.
constexpr auto kIdleLinger = std::chrono::seconds(5);
// Once an answer's last byte has left, the platform reads what it has
// received within this time when it reads at all; a call it keeps open is
// then let go of.
constexpr auto kPlatformReads = std::chrono::seconds(2);
// A read that waits this long on a silent platform while other calls wait for
// a reader is ended (its call cancelled): a call that the platform ended
// behind it then leaves within a second.
constexpr auto kSilentRead = std::chrono::milliseconds(500);
// A call that waits this long for a reader (every reader busy with calls that
// flood) is cancelled once its answer is out: what it holds is freed.
constexpr auto kQueueWait = std::chrono::seconds(1);
// Beyond this many calls drained at once, the oldest are cancelled once their
// answers are out: each call that the platform floods holds a window of
// buffered responses, so memory stays bounded whatever the number of such calls.
constexpr std::size_t kMostDrained = 8;
// The keeper's look at the drained calls, while there are any.
constexpr auto kKeeperTick = std::chrono::milliseconds(100);
// Seconds beyond this (about 32 years) count as this: no practical limit, and
// no overflow of the clock.
constexpr double kNoLimitSeconds = 1e9;
// The slice of a stop's wait for its answers.
constexpr auto kAnswerPoll = std::chrono::milliseconds(5);

struct Drains {
    // GIL-guarded.
    std::unordered_map<PyObject *, std::shared_ptr<Answer>> answered;  // by call, until done
    std::vector<py::object> threads;   // the drain threads started, for joins
    std::vector<py::object> starting;  // in another thread's start() now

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

// A module setting in seconds: a real number from 0 up (above
// kNoLimitSeconds: no practical limit). Anything else is logged as an error
// that names the setting, once per value, and `fallback` stands in for it.
Clock::duration seconds_setting(py::handle name, py::handle value, Clock::duration fallback) {
    std::optional<double> seconds;
    if ((PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) && !PyBool_Check(value.ptr())) {
        double s = PyFloat_AsDouble(value.ptr());
        if (s == -1.0 && PyErr_Occurred()) {
            // An integer too large for a float: huge, or hugely negative.
            PyErr_Clear();
            s = py::int_(py::reinterpret_borrow<py::object>(value)) < py::int_(0) ? -1.0
                                                                                 : kNoLimitSeconds;
        }
        if (!std::isnan(s) && s >= 0) seconds = std::min(s, kNoLimitSeconds);
    }
    if (seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
    }
    static std::string last_refused;  // GIL-guarded
    std::string shown = py::repr(value).cast<std::string>();
    if (shown != last_refused) {
        last_refused = shown;
        module().attr("logger"_id).attr("error"_id)(
            "base_runner.%s must be a number of seconds from 0 up, not %s; using %s s instead",
            name, shown, std::chrono::duration<double>(fallback).count());
    }
    return fallback;
}

// `_ANSWER_WAIT_SECONDS`: how long an answer may make no progress before it
// is given up.
Clock::duration answer_bound() {
    return seconds_setting(py::str("_ANSWER_WAIT_SECONDS"), setting("_ANSWER_WAIT_SECONDS"_id),
                           std::chrono::seconds(10));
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

// The answer is no longer the drain's nor the stop's: taken out of every
// list, and its references dropped with the GIL held by the caller's
// `answer` going.
void settle(Drains &d, const std::shared_ptr<Answer> &answer) {
    {
        std::lock_guard<std::mutex> lock(d.mu);
        erase_one(d.draining, answer);
        if (answer->queued) {
            answer->queued = false;
            auto it = std::find(d.queue.begin(), d.queue.end(), answer);
            if (it != d.queue.end()) d.queue.erase(it);
        }
    }
    d.settled.notify_all();
    // Last: `answered` owns a reference that must not go under the mutex.
    auto it = d.answered.find(answer->call.ptr());
    if (it != d.answered.end() && it->second == answer) d.answered.erase(it);
}

// Cancels the call; one that no reader has taken leaves at once (a reader's
// read ends with the cancel, and the reader settles it).
void cancel_call(Drains &d, const std::shared_ptr<Answer> &answer) {
    cancel(*answer);
    bool being_read;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        being_read = !answer->queued && std::find(d.draining.begin(), d.draining.end(), answer) !=
                                            d.draining.end();
    }
    if (!being_read) settle(d, answer);
}

// Whether this process gave an answer up: its write may still be stuck in
// the transport, where a close of the channel would wait for it (GIL-guarded).
bool gave_an_answer_up = false;

void log_given_up(Answer &answer, Clock::duration bound) {
    gave_an_answer_up = true;
    // Stops on two threads may wait for one answer.
    if (answer.given_up || answer.cancelled) return;
    answer.given_up = true;
    module().attr("logger"_id).attr("warning"_id)(
        "The answer of item %s (%d bytes) made no progress for %s s and is given up: its call "
        "is cancelled",
        answer.item_id, answer.bytes, std::chrono::duration<double>(bound).count());
}

enum class Going { out, going, stalled };

// Where the answer's transfer stands: `out` once every request the hook gave
// has been written out (the sending thread asked for the one after it, or took
// the request side's end) and the platform has had kPlatformReads since (or
// `bound`, when shorter); `stalled` when the request side made no progress for
// `bound`, counted from the later of its last progress and `waited_from`. No
// GIL needed.
Going going(const Answer &answer, Clock::time_point now, Clock::time_point waited_from,
            Clock::duration bound) {
    const auto progress = answer.sent->progress(answer.end);
    if (progress.taken || progress.asked > answer.requests.load()) {
        return now - progress.last_at >= std::min<Clock::duration>(bound, kPlatformReads)
                   ? Going::out
                   : Going::going;
    }
    const auto last = std::max({progress.last_at, answer.given_at, waited_from});
    return now - last >= bound ? Going::stalled : Going::going;
}

bool call_done(const Answer &answer) {
    return answer.cancelled || py::bool_(answer.call.attr("done"_id)());
}

// Waits until each answer's call is done or its answer is out, then cancels
// the call; an answer that stalls is given up (a warning) and its call
// cancelled. On the main thread signal handlers run between slices; what
// they raise cancels the calls left and comes out of here.
void cancel_when_out(Drains &d, std::vector<std::shared_ptr<Answer>> pending) {
    if (pending.empty()) return;
    const Clock::duration bound = answer_bound();
    const auto started = Clock::now();
    const bool main = py::on_main_thread();
    try {
        for (;;) {
            const auto now = Clock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                const auto &answer = *it;
                Going state = Going::out;
                if (!call_done(*answer)) state = going(*answer, now, started, bound);
                if (state == Going::going) {
                    ++it;
                    continue;
                }
                if (state == Going::stalled) log_given_up(*answer, bound);
                cancel_call(d, answer);
                it = pending.erase(it);
            }
            if (pending.empty()) return;
            py::without_gil([] { std::this_thread::sleep_for(kAnswerPoll); });
            if (main) py::check_signals();
        }
    } catch (...) {
        py::rethrow_forced_unwind();
        for (const auto &answer : pending) cancel(*answer);
        throw;
    }
}

// Reads one response of the call and drops it; true once the call has ended
// (its end, a cancel or an error of the platform: nothing is left to read).
// Needs the GIL; the read lets go of it while it waits.
bool read_one(Answer &answer) {
    PyObject *response = PyIter_Next(answer.call.ptr());
    if (response != nullptr) {
        Py_DECREF(response);
        return false;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return true;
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

// The next call to read, or null when the reader is to end (idle, retired).
std::shared_ptr<Answer> next_call(Drains &d) {
    return py::without_gil([&] {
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
        next->queued = false;
        next->read_since = Clock::now();
        return next;
    });
}

void reader(Drains &d) {
    std::shared_ptr<Answer> answer;
    for (;;) {
        if (!answer) {
            answer = next_call(d);
            if (!answer) return;
            // A call queued by a runner that has stopped since: its stop may
            // have passed already, so its answer is awaited here.
            if (!answer->cancelled && RunnerView(answer->runner).is_stop()) {
                try {
                    cancel_when_out(d, {answer});
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) {
                        settle(d, answer);
                        throw;
                    }
                }
            }
        }
        const bool ended = read_one(*answer);
        bool requeued = false;
        if (!ended) {
            std::lock_guard<std::mutex> lock(d.mu);
            const bool drained = std::find(d.draining.begin(), d.draining.end(), answer) != d.draining.end();
            if (drained && !d.queue.empty()) {
                // Its turn is over: the calls waiting are read before its next response.
                answer->read_since = Clock::time_point::max();
                answer->queued = true;
                answer->queued_at = Clock::now();
                d.queue.push_back(answer);
                requeued = true;
            } else {
                answer->read_since = Clock::now();
            }
        }
        if (ended) settle(d, answer);
        if (ended || requeued) answer.reset();  // with the GIL: may be the last reference
    }
}

// Why the keeper ends a call now, if it does; `newer` calls were handed to
// the drain after it.
bool to_end(const Drains &d, const Answer &answer, Clock::time_point now, std::size_t newer) {
    if (now >= answer.deadline || newer >= kMostDrained || answer.read_elsewhere) return true;
    if (answer.queued) return now - answer.queued_at >= kQueueWait;
    return answer.read_since != Clock::time_point::max() && !d.queue.empty() &&
           now - answer.read_since >= kSilentRead;
}

void keeper(Drains &d) {
    for (;;) {
        std::vector<std::pair<std::shared_ptr<Answer>, bool>> ending;  // (answer, given up)
        const bool end = py::without_gil([&] {
            std::unique_lock<std::mutex> lock(d.mu);
            for (;;) {
                if (d.draining.empty()) {
                    d.keeper.wait_for(lock, kIdleLinger, [&] { return d.retire || !d.draining.empty(); });
                    if (d.draining.empty()) {
                        d.keeper_alive = false;
                        return true;
                    }
                    continue;
                }
                const auto now = Clock::now();
                std::size_t newer = d.draining.size();
                for (const auto &answer : d.draining) {
                    --newer;  // `draining` is in the order of the hand-offs
                    if (answer->overdue || !to_end(d, *answer, now, newer)) continue;
                    // Never before its answer is out.
                    const Going state = going(*answer, now, Clock::time_point::min(), answer->bound);
                    if (state == Going::going) continue;
                    answer->overdue = true;
                    ending.emplace_back(answer, state == Going::stalled);
                }
                if (!ending.empty()) return false;
                d.keeper.wait_for(lock, kKeeperTick);
            }
        });
        if (end) return;
        for (auto &[answer, given_up] : ending) {
            if (given_up) log_given_up(*answer, answer->bound);
            cancel_call(d, answer);
        }
        ending.clear();  // with the GIL: may hold the last references
    }
}

// How long a drain may last, from its hand-off.
Clock::duration drain_limit(const PollThread &thread) {
    py::object limit = setting("_DRAIN_LIMIT_SECONDS"_id);
    const double by_reads = std::min(later_read_timeout(thread).cast<double>(), kNoLimitSeconds);
    const auto fallback =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(by_reads, 0.0)));
    if (limit.is_none()) return fallback;
    return seconds_setting(py::str("_DRAIN_LIMIT_SECONDS"), limit, fallback);
}

// Joins the drain threads, within `seconds` each, once nothing is drained any
// more: the reads of cancelled calls end within milliseconds, so a drain
// still running after kExitWait is another runner's, and its threads are
// left to it. Every caller joins every thread (a list taken by one caller
// would let another return while they still run).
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
    std::vector<py::object> threads = d.threads;
    for (auto &thread : threads) {
        if (thread.is(py::python_imports().threading_current_thread())) continue;
        if (py::truthy(thread.attr("is_alive"_id)())) thread.attr("join"_id)(seconds);
    }
    d.threads.erase(std::remove_if(d.threads.begin(), d.threads.end(),
                                   [](const py::object &t) { return !py::truthy(t.attr("is_alive"_id)()); }),
                    d.threads.end());
}

// Called once an answered call is done, on whichever thread: it leaves
// `_calls_in_flight` and the answers at once.
void call_ended(py::handle call) {
    calls_in_flight().attr("discard"_id)(call);
    Drains &d = drains();
    auto it = d.answered.find(call.ptr());
    if (it == d.answered.end()) return;
    std::shared_ptr<Answer> answer = it->second;
    settle(d, answer);
}

}  // namespace

void answer_given(Pass &pass, py::handle item_id, int requests) {
    if (pass.answer) {
        pass.answer->requests += requests;
        return;
    }
    if (pass.call.is_none()) return;
    auto answer = std::make_shared<Answer>();
    answer->call = pass.call;
    answer->runner = pass.thread->runner;
    answer->item_id = py::reinterpret_borrow<py::object>(item_id);
    answer->sent = pass.sent;
    answer->end = module().attr("END_OF_QUEUE"_id).ptr();
    answer->requests += requests;
    Drains &d = drains();
    auto [it, inserted] = d.answered.emplace(pass.call.ptr(), answer);
    // The same call object twice (a host's stub): the latest answer stands.
    if (!inserted) it->second = answer;
    pass.answer = std::move(answer);
}

void answer_bytes(Pass &pass, std::int64_t bytes) {
    if (pass.answer) pass.answer->bytes += bytes;
}

py::object answered_call_ended() {
    static auto *callback = new py::object(py::cpp_function(&call_ended, py::name("_answered_call_ended")));  // kept for the process
    return *callback;
}

void drain_in_background(Pass &pass) {
    if (!pass.answer) answer_given(pass, py::str(""), 0);
    std::shared_ptr<Answer> answer = pass.answer;
    // The call comes from the stub, which a host may have replaced.
    if (!answer || !PyIter_Check(answer->call.ptr())) return;
    const auto now = Clock::now();
    answer->deadline = now + drain_limit(*pass.thread);
    answer->bound = answer_bound();
    answer->read_elsewhere = read_given_up(answer->call);
    Drains &d = drains();
    bool start_reader = false, start_keeper = false;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        if (answer->read_elsewhere) {
            answer->read_since = now;
        } else {
            answer->queued = true;
            answer->queued_at = now;
            d.queue.push_back(answer);
        }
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

bool answer_given_up() { return gave_an_answer_up; }

bool answer_pending(py::handle call) {
    const Drains &d = drains();
    return d.answered.find(call.ptr()) != d.answered.end();
}

void end_drains(py::handle runner, bool wait_for_answers) {
    Drains &d = drains();
    std::vector<std::shared_ptr<Answer>> ours;
    for (const auto &[call, answer] : d.answered) {
        if (answer->runner.is(runner)) ours.push_back(answer);
    }
    if (wait_for_answers) {
        cancel_when_out(d, std::move(ours));
    } else {
        for (const auto &answer : ours) cancel_call(d, answer);
        ours.clear();
    }
    retire_threads(d, py::exit_started() ? std::chrono::duration<double>(py::kExitWait).count() : 5.0);
}

void define_drain(py::module_ &m) {
    // How long the drain of a call's unread requests may last, in seconds;
    // None: the reader's own limit for a later request.
    m.attr("_DRAIN_LIMIT_SECONDS"_id) = py::none();
    // How long a stop waits for a given answer that makes no progress, in
    // seconds, before it gives the answer up and cancels its call.
    m.attr("_ANSWER_WAIT_SECONDS"_id) = 10.0;
    static bool registered = false;  // a module body that runs again registers nothing more
    if (registered) return;
    registered = true;
    py::at_exit(py::ExitStep::end_drains, py::cpp_function([] {
        // The runners' stops (an earlier step) have waited for their answers.
        Drains &d = drains();
        std::vector<std::shared_ptr<Answer>> left;
        for (auto &[call, answer] : d.answered) left.push_back(answer);
        d.answered.clear();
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
