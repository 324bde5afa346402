#include "vantorel_protocol/py/signals.hpp"

#include "vantorel_protocol/py/imports.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace vantorel::py {

namespace {

// Signals 1 to 64, one bit each.
constexpr int kLastSignal = 64;
static_assert(NSIG - 1 <= kLastSignal, "a signal number beyond the noted set");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "the C-level handler touches these atomics");

std::uint64_t bit_of(int signum) { return std::uint64_t{1} << (signum - 1); }

// Held sections open on the main thread; written there only, read by the
// C-level handler on whichever thread a signal reaches.
std::atomic<int> section_depth{0};
// The signals noted inside a section and not yet handed to the interpreter.
std::atomic<std::uint64_t> noted{0};
// The interpreter's own C-level handler of each signal held, as found when
// the holding began. Written before the package's handler is installed for
// that signal, and kept: the handler may still read it after the holding ends.
struct sigaction interpreters[kLastSignal + 1];

bool holding_alive = false;  // main thread
std::uint64_t held_set = 0;  // main thread: the signals the holding interposed on

extern "C" void note_or_pass_on(int signum) {
    const int saved_errno = errno;
    bool pass_on = true;
    if (section_depth.load() > 0) {
        const std::uint64_t bit = bit_of(signum);
        noted.fetch_or(bit);
        // Should the section have ended between the two steps, after it took
        // the noted set, the signal is passed on here, and only once.
        pass_on = section_depth.load() == 0 && (noted.fetch_and(~bit) & bit) != 0;
    }
    if (pass_on) interpreters[signum].sa_handler(signum);
    errno = saved_errno;
}

// Puts the package's handler in front of the plain C-level handler that
// `signum` has now (SIG_DFL, SIG_IGN and three-argument handlers are left
// alone); returns whether the signal is held from now on.
bool interpose(int signum) {
    struct sigaction current {};
    if (sigaction(signum, nullptr, &current) != 0) return false;
    if (current.sa_handler == &note_or_pass_on) return true;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler == SIG_DFL ||
        current.sa_handler == SIG_IGN) {
        return false;
    }
    interpreters[signum] = current;
    struct sigaction ours = current;
    ours.sa_handler = &note_or_pass_on;
    return sigaction(signum, &ours, nullptr) == 0;
}

}  // namespace

namespace detail_signals {

void release_noted() noexcept {
    std::uint64_t taken = noted.exchange(0);
    for (int signum = 1; taken != 0; ++signum, taken >>= 1) {
        if ((taken & 1) != 0) PyErr_SetInterruptEx(signum);
    }
}

bool holding() { return holding_alive && on_main_thread(); }

int depth() { return section_depth.load(); }

Depth::Depth(int depth) : saved_(section_depth.exchange(depth)) {}

void Depth::end() noexcept {
    if (ended_) return;
    ended_ = true;
    section_depth.store(saved_);
    if (saved_ == 0) release_noted();
}

void renew() noexcept {
    if (!holding_alive) return;
    for (int signum = 1; signum <= kLastSignal; ++signum) {
        if ((held_set & bit_of(signum)) == 0) continue;
        struct sigaction current {};
        // Only the interpreter's own handler, put back by signal.signal, is
        // taken over again; SIG_DFL or SIG_IGN installed meanwhile stay.
        if (sigaction(signum, nullptr, &current) == 0 &&
            current.sa_handler == interpreters[signum].sa_handler) {
            interpose(signum);
        }
    }
}

void deliver_during(const error_already_set &failure) {
    release_noted();
    if (PyErr_CheckSignals() == 0) return;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr && value != failure.value().ptr()) {
        PyException_SetContext(value, caught(failure).inc_ref().ptr());
    }
    PyErr_Restore(type, value, trace);
    throw error_already_set();
}

}  // namespace detail_signals

SignalHolding::SignalHolding() {
    if (holding_alive || !on_main_thread()) return;
    object signal = python_imports().signal_module;
    object getsignal = signal.attr("getsignal");
    // Asked first, so that an error leaves no signal interposed on.
    std::uint64_t handled = 0;
    for (handle number : signal.attr("valid_signals")()) {
        const int signum = number.cast<int>();
        if (signum < 1 || signum > kLastSignal) continue;
        if (PyCallable_Check(getsignal(number).ptr())) handled |= bit_of(signum);
    }
    for (int signum = 1; signum <= kLastSignal; ++signum) {
        if ((handled & bit_of(signum)) != 0 && interpose(signum)) held_set |= bit_of(signum);
    }
    holding_alive = true;
    owner_ = true;
}

SignalHolding::~SignalHolding() {
    if (!owner_) return;
    for (int signum = 1; signum <= kLastSignal; ++signum) {
        if ((held_set & bit_of(signum)) == 0) continue;
        struct sigaction current {};
        if (sigaction(signum, nullptr, &current) == 0 && current.sa_handler == &note_or_pass_on) {
            sigaction(signum, &interpreters[signum], nullptr);
        }
    }
    held_set = 0;
    holding_alive = false;
    detail_signals::release_noted();
}

bool hand_on(handle previous, handle signum, handle frame) {
    if (!PyCallable_Check(previous.ptr())) return false;
    previous(signum, frame);
    return true;
}

}  // namespace vantorel::py
