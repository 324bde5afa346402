// A counting semaphore whose requests take several permits at once and are
// granted in strict arrival order: a request that does not fit holds back
// every request behind it, so large requests never starve.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace vantorel::native {

class MultiAcquireSemaphore {
public:
    using Count = std::int64_t;

    // One queued request. The granting release() moves the permits to it
    // before its thread runs again.
    struct Request {
        explicit Request(Count n) : n(n) {}
        const Count n;
        std::condition_variable cv;  // waited on by the requesting thread alone, with mu_
        bool granted = false;        // guarded by the semaphore's mu_
    };
    using Ticket = std::shared_ptr<Request>;

    explicit MultiAcquireSemaphore(Count value) : value_(value) {}

    // Takes `n` permits if nothing is queued and they are free (returns null);
    // otherwise queues the request and returns its ticket for wait/abandon.
    Ticket try_acquire(Count n);

    // Waits until the ticket is granted.
    void wait(const Ticket &ticket);

    // Waits at most `timeout`; returns whether the ticket was granted.
    bool wait_for(const Ticket &ticket, std::chrono::nanoseconds timeout);

    // Gives up a request whose waiter is leaving without its permits: a
    // queued request leaves the queue, a granted one gives its permits back.
    // Either way the requests behind it get their chance.
    void abandon(const Ticket &ticket);

    // Returns `n` permits and grants queued requests from the head while the
    // head fits. Throws std::overflow_error, leaving the count as it was,
    // when the free permits would pass the largest Count.
    void release(Count n);

    Count value() const;
    std::size_t queued() const;

private:
    void grant_locked();

    mutable std::mutex mu_;        // guards value_, waiters_ and each queued Request's granted
    Count value_;                  // guarded by mu_
    std::deque<Ticket> waiters_;   // guarded by mu_
};

}  // namespace vantorel::native
