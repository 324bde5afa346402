// Signals held back while the main thread runs library code for the package,
// and handlers that hand a signal on to the handler they replaced.
//
// The interpreter runs a signal's Python handler on the main thread between
// any two bytecodes, wherever they are. Inside a library's lock bookkeeping
// (gRPC's channel and call conditions, a queue's, logging's) a handler that
// raises, Ctrl-C's KeyboardInterrupt or a host's own, leaves that lock held
// for good: the threads that need it next hang, and so does a stop that
// waits for them. So where the main thread serves work itself (the one poll
// thread), the package holds signals back while it runs such code and runs
// their handlers at points of its own choosing, where it holds no lock.
//
// While a SignalHolding lives, every signal whose C-level handler is the
// interpreter's own (it has a Python handler, and no library such as
// faulthandler installed another in front of it) reaches a C-level handler of
// the package first. Inside a held section it only notes the signal;
// anywhere else it passes the signal on to the interpreter's handler, as if
// it were not there. A noted signal is handed to the interpreter at the next
// safe point of the main thread, where its Python handler runs at once: when
// the section ends, at each check of a main-thread wait (check_signals), and
// where a window lets signals through again for the host's own code
// (without_signals_held). Only the main thread hands noted signals over: the
// interpreter would run their handlers there wherever it is, inside held
// library code included. A forked child starts with nothing held and no
// handler of the package in front of the interpreter's.
//
// Held at the C level, not by swapping Python handlers: what Python code
// sees stays as it was (signal.getsignal answers as before), the handler
// that runs is the one installed at the time of delivery, a handler that
// the host installs meanwhile is never lost, and a section costs no
// signal.signal call. signal.signal puts the interpreter's C-level handler
// back: a signal whose handler the host installs anew while a SignalHolding
// lives (a model hook may) is held again once that code is done, or from the
// holding's next renew(); a signal that had no Python handler when the
// holding began is not held. A library handler installed in front of the
// package's (faulthandler.register while the runner serves) sees each signal
// at once, and what it chains to is held as before.
//
// The interpreter does not export its C-level handler, and a signal with a
// Python handler may have a library's in front of it. So the package learns
// it where nothing can stand in front: from the signal that its own
// signal.signal call has just given a Python handler (the runner's SIGTERM
// stop), with the GIL held across both. Until then nothing is held: learning
// it any other way would change for a moment the disposition of a signal
// that the host or another process may send.
#pragma once

#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/kit.hpp"

#include <type_traits>
#include <utility>

namespace vantorel::py {

namespace detail_signals {
void renew() noexcept;
}  // namespace detail_signals

// While alive on the main thread, the signals that have the interpreter's
// own C-level handler are held inside with_signals_held, once that handler
// is learned. Made where the main thread begins to serve work itself; one
// made elsewhere, or while another lives, does nothing. Needs the GIL.
class SignalHolding {
public:
    SignalHolding();
    // Puts the interpreter's handlers back and hands it what is still noted;
    // those handlers run at the interpreter's next check.
    ~SignalHolding();
    SignalHolding(const SignalHolding &) = delete;
    SignalHolding &operator=(const SignalHolding &) = delete;

    // Holds again the signals whose Python handler was installed anew.
    void renew() { detail_signals::renew(); }

private:
    bool owner_ = false;
};

namespace detail_signals {

// Renews the holding when it goes out of scope.
struct RenewAtEnd {
    ~RenewAtEnd() { renew(); }
};

// True on the main thread while a SignalHolding lives.
bool holding();
int depth();

// Sets the nesting depth of held sections for its life (0 lets signals
// through) and puts the old one back at end() or on any way out. Back at
// depth 0, what was noted is handed to the interpreter, whose next check runs
// it; inside an enclosing section it stays noted for that section's own
// safe points.
class Depth {
public:
    explicit Depth(int depth);
    ~Depth() { end(); }
    Depth(const Depth &) = delete;
    Depth &operator=(const Depth &) = delete;
    void end() noexcept;

private:
    int saved_;
    bool ended_ = false;
};

// A safe point while `failure` is on its way out: runs the handlers of the
// signals noted or handed over; what they raise is thrown, with `failure` as
// its context. Returns when they raise nothing.
void deliver_during(const error_already_set &failure);

// Runs `f` at held-section depth `depth`: the handlers of signals that came
// before run first, those of signals noted meanwhile once `f` is done.
template <class F>
decltype(auto) run_at_depth(int depth, F &&f) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "a library call hands back an object, not a reference");
    Depth scope(depth);
    // What came before, while signals still went through, runs here rather
    // than inside the code that `f` calls.
    check_signals();
    auto done = [&] {
        scope.end();
        check_signals();
    };
    // pybind11's own exceptions (stop_iteration ends an iterator) pass
    // untouched, as cheaply as they came: the scope's end keeps what was
    // noted for the enclosing section's safe points, or at depth 0 hands it
    // to the interpreter, which runs it outside any held code.
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(f)();
            done();
        } else {
            R result = std::forward<F>(f)();
            done();
            return result;
        }
    } catch (error_already_set &failure) {
        // A handler's own error from done() arrives here as well; it was
        // raised at a safe point, and only passes through.
        scope.end();
        deliver_during(failure);
        throw;
    }
}

}  // namespace detail_signals

// Runs `f`, which calls into a library's Python code, with the signals that
// arrive meanwhile held back (on the main thread, while a SignalHolding
// lives; elsewhere it just runs `f`). Their handlers run once `f` is done,
// and what they raise comes out of here; should `f` fail, with its error as
// the context. Sections nest.
template <class F>
decltype(auto) with_signals_held(F &&f) {
    if (!detail_signals::holding()) return std::forward<F>(f)();
    return detail_signals::run_at_depth(detail_signals::depth() + 1, std::forward<F>(f));
}

// Inside a held section: runs `f`, the host's own code (a model hook), with
// signals going through as they would without the package, so that Ctrl-C
// still interrupts it. What was noted before runs first, and signals are
// held again once `f` is done, those whose handler `f` installed included.
template <class F>
decltype(auto) without_signals_held(F &&f) {
    if (!detail_signals::holding() || detail_signals::depth() == 0) return std::forward<F>(f)();
    detail_signals::RenewAtEnd renew;
    return detail_signals::run_at_depth(0, std::forward<F>(f));
}

// Learns the interpreter's own C-level handler from `signum`, right after a
// signal.signal call on the main thread installed a Python callable for it,
// with the GIL held since; the first one learned is kept for the process.
void learn_interpreters_handler(int signum);

// For a handler installed over `previous` (as signal.signal returned it):
// calls `previous(signum, frame)` when it is a Python callable, and returns
// whether it was one (not SIG_DFL, SIG_IGN, or None for a handler that was
// not installed from Python). Needs the GIL.
bool hand_on(handle previous, handle signum, handle frame);

}  // namespace vantorel::py
