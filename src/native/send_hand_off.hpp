// Tells the thread that queued a request when the thread that sends a call's
// requests has taken it from the queue.
//
// Requests are compared by address and never dereferenced: a waiter keeps
// its request alive while it waits, so the address cannot be reused by
// another request meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantorel::native {

class SendHandOff {
public:
    // By the sending thread, for each request it takes.
    void taken(const void *request);

    // Blocks until `request` is the last request taken, at most `limit`;
    // returns whether it was taken. The caller queues nothing behind
    // `request` before the wait ends, so once taken it stays the last.
    bool wait_taken(const void *request, std::chrono::nanoseconds limit);

private:
    std::mutex mu_;
    std::condition_variable taken_cv_;
    const void *last_ = nullptr;  // guarded by mu_
    int waiting_ = 0;             // guarded by mu_: a stop and a poll thread may wait at once
};

}  // namespace vantorel::native
