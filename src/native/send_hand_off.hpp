// Tells the thread that queued a request when the thread that sends a call's
// requests has taken it from the queue, and when it last took one.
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
    using Clock = std::chrono::steady_clock;

    // By the sending thread: it asks for the next request once the one
    // before has been written out, and takes each request.
    void asked();
    void taken(const void *request);

    // Blocks until `request` is the last request taken, at most `limit`;
    // returns whether it was taken. The caller queues nothing behind
    // `request` before the wait ends, so once taken it stays the last.
    bool wait_taken(const void *request, std::chrono::nanoseconds limit);

    // Whether `request` is the last request taken, how many requests the
    // sending thread has asked for (each one asked for once the one before
    // it has been written out), and when it last asked or took one (the
    // epoch's start before that): the progress of the call's request side.
    struct Progress {
        bool taken;
        long long asked;
        Clock::time_point last_at;
    };
    Progress progress(const void *request);

private:
    std::mutex mu_;
    std::condition_variable taken_cv_;
    const void *last_ = nullptr;  // guarded by mu_
    long long asked_ = 0;          // guarded by mu_
    Clock::time_point last_at_{};  // guarded by mu_
    int waiting_ = 0;             // guarded by mu_: a stop and a poll thread may wait at once
};

}  // namespace vantorel::native
