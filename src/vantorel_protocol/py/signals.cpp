#include "vantorel_protocol/py/signals.hpp"

#include <pthread.h>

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

// The interpreter's own C-level handler, the one signal.signal installs for
// a Python callable (learned by learn_interpreters_handler; main thread).
// The holding stands in front of that one only.
void (*interpreters_handler)(int) = nullptr;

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

// Puts the package's handler in front of the interpreter's own C-level
// handler when `signum` has that one now; any other (SIG_DFL, SIG_IGN, one
// that faulthandler or a C library installed over it) is left alone. Returns
// whether the signal is held from now on.
bool interpose(int signum) {
    struct sigaction current {};
    if (sigaction(signum, nullptr, &current) != 0) return false;
    if (current.sa_handler == &note_or_pass_on) return true;
    if (interpreters_handler == nullptr || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != interpreters_handler) {
        return false;
    }
    interpreters[signum] = current;
    struct sigaction ours = current;
    ours.sa_handler = &note_or_pass_on;
    return sigaction(signum, &ours, nullptr) == 0;
}

// In a forked child only the forking thread lives on, and nothing would ever
// hand over what its sections hold: the child starts as a process without
// the holding. Runs in the child right after fork(), so only
// async-signal-safe calls.
extern "C" void forget_holding_in_child() {
    section_depth.store(0);
    noted.store(0);
    for (int signum = 1; signum <= kLastSignal; ++signum) {
        struct sigaction current {};
        if (sigaction(signum, nullptr, &current) == 0 && current.sa_handler == &note_or_pass_on) {
            sigaction(signum, &interpreters[signum], nullptr);
        }
    }
    held_set = 0;
    holding_alive = false;
}

}  // namespace

namespace detail_signals {

void release_noted() noexcept {
    // The interpreter runs what is handed over on the main thread wherever it
    // is, held library code included: only the main thread, at its own safe
    // points, may hand over what its sections noted.
    if (!on_main_thread()) return;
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
        // taken over again; SIG_DFL, SIG_IGN or another library's handler
        // installed meanwhile stay.
        if (sigaction(signum, nullptr, &current) == 0 &&
            current.sa_handler == interpreters_handler) {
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
    static const bool forgotten_at_fork =
        pthread_atfork(nullptr, nullptr, &forget_holding_in_child) == 0;
    if (!forgotten_at_fork) return;  // a child would inherit sections nobody ends
    for (int signum = 1; signum <= kLastSignal; ++signum) {
        if (interpose(signum)) held_set |= bit_of(signum);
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

void learn_interpreters_handler(int signum) {
    if (interpreters_handler != nullptr || !on_main_thread()) return;
    struct sigaction installed {};
    if (sigaction(signum, nullptr, &installed) != 0 || (installed.sa_flags & SA_SIGINFO) != 0 ||
        installed.sa_handler == SIG_DFL || installed.sa_handler == SIG_IGN) {
        return;
    }
    interpreters_handler = installed.sa_handler;
}

bool hand_on(handle previous, handle signum, handle frame) {
    if (!PyCallable_Check(previous.ptr())) return false;
    previous(signum, frame);
    return true;
}

}  // namespace vantorel::py
