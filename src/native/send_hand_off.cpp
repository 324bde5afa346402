#include "native/send_hand_off.hpp"

namespace vantorel::native {

void SendHandOff::asked() {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    ++asked_;
    last_at_ = now;
}

void SendHandOff::taken(const void *request) {
    const auto now = Clock::now();
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        last_ = request;
        last_at_ = now;
        wake = waiting_ > 0;
    }
    // Only a waiter costs the sending thread a wake-up call.
    if (wake) taken_cv_.notify_all();
}

bool SendHandOff::wait_taken(const void *request, std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    const bool was_taken = taken_cv_.wait_for(lock, limit, [&] { return last_ == request; });
    --waiting_;
    return was_taken;
}

SendHandOff::Progress SendHandOff::progress(const void *request) {
    std::lock_guard<std::mutex> lock(mu_);
    return {last_ == request, asked_, last_at_};
}

}  // namespace vantorel::native
