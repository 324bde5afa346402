#include "native/semaphore.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace vantorel::native {

MultiAcquireSemaphore::Ticket MultiAcquireSemaphore::try_acquire(Count n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiters_.empty() && value_ >= n) {
        value_ -= n;
        return nullptr;
    }
    auto ticket = std::make_shared<Request>(n);
    waiters_.push_back(ticket);
    return ticket;
}

void MultiAcquireSemaphore::wait(const Ticket &ticket) {
    std::unique_lock<std::mutex> lock(mu_);
    ticket->cv.wait(lock, [&] { return ticket->granted; });
}

bool MultiAcquireSemaphore::wait_for(const Ticket &ticket, std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return ticket->cv.wait_for(lock, timeout, [&] { return ticket->granted; });
}

void MultiAcquireSemaphore::abandon(const Ticket &ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ticket->granted) {
        // Releases made while the permits were granted may have filled the
        // count: what comes back then stops at the largest count, never wraps.
        constexpr Count kMax = std::numeric_limits<Count>::max();
        value_ = value_ > kMax - ticket->n ? kMax : value_ + ticket->n;
    } else {
        auto it = std::find(waiters_.begin(), waiters_.end(), ticket);
        if (it != waiters_.end()) waiters_.erase(it);
    }
    grant_locked();
}

void MultiAcquireSemaphore::release(Count n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (n > std::numeric_limits<Count>::max() - value_) {
        throw std::overflow_error("releasing " + std::to_string(n) + " permits would overflow the count of " +
                                  std::to_string(value_) + " free permits");
    }
    value_ += n;
    grant_locked();
}

void MultiAcquireSemaphore::grant_locked() {
    while (!waiters_.empty()) {
        const Ticket &head = waiters_.front();
        if (head->n > value_) break;
        value_ -= head->n;
        head->granted = true;
        head->cv.notify_one();
        waiters_.pop_front();
    }
}

MultiAcquireSemaphore::Count MultiAcquireSemaphore::value() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
}

std::size_t MultiAcquireSemaphore::queued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiters_.size();
}

}  // namespace vantorel::native
