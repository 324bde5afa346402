#include "native/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using vantorel::native::MultiAcquireSemaphore;
using namespace std::chrono_literals;

namespace {

bool granted(const MultiAcquireSemaphore::Ticket &t) { return t == nullptr || t->granted; }

}  // namespace

TEST(MultiAcquireSemaphore, QueuedRequestHoldsBackSmallerOnesThatFit) {
    MultiAcquireSemaphore sem(4);
    EXPECT_EQ(sem.try_acquire(3), nullptr);
    auto two = sem.try_acquire(2);
    auto one = sem.try_acquire(1);  // 1 is free, but a request is queued
    ASSERT_NE(two, nullptr);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(sem.value(), 1);
    sem.release(3);
    EXPECT_TRUE(two->granted);
    EXPECT_TRUE(one->granted);
    EXPECT_EQ(sem.value(), 1);
    EXPECT_EQ(sem.queued(), 0u);
}

TEST(MultiAcquireSemaphore, HeadOfLineBlocking) {
    MultiAcquireSemaphore sem(4);
    EXPECT_EQ(sem.try_acquire(4), nullptr);
    auto three = sem.try_acquire(3);
    auto one = sem.try_acquire(1);
    auto two = sem.try_acquire(2);
    auto last = sem.try_acquire(1);
    sem.release(2);
    EXPECT_FALSE(three->granted);
    EXPECT_FALSE(one->granted);
    EXPECT_EQ(sem.value(), 2);
    sem.release(2);
    EXPECT_TRUE(three->granted);
    EXPECT_TRUE(one->granted);
    // The 2 is the head now and does not fit; the 1 behind it waits too.
    EXPECT_FALSE(two->granted || last->granted);
    EXPECT_EQ(sem.queued(), 2u);
    sem.release(3);  // both in arrival order, leaving nothing free
    EXPECT_TRUE(two->granted && last->granted);
    EXPECT_EQ(sem.value(), 0);
}

TEST(MultiAcquireSemaphore, ReleaseWithNothingQueuedGoesBeyondTheInitialValue) {
    MultiAcquireSemaphore sem(1);
    sem.release(3);
    EXPECT_EQ(sem.value(), 4);
    EXPECT_EQ(sem.try_acquire(4), nullptr);
    EXPECT_EQ(sem.value(), 0);
}

TEST(MultiAcquireSemaphore, ZeroCountsAndReleaseBeyondInitialValue) {
    MultiAcquireSemaphore sem(0);
    EXPECT_EQ(sem.try_acquire(0), nullptr);
    auto one = sem.try_acquire(1);
    auto zero = sem.try_acquire(0);  // waits its turn behind the queued request
    EXPECT_FALSE(granted(zero));
    sem.release(0);
    EXPECT_FALSE(granted(one));
    sem.release(5);
    EXPECT_TRUE(granted(one));
    EXPECT_TRUE(granted(zero));
    EXPECT_EQ(sem.value(), 4);
}

TEST(MultiAcquireSemaphore, AbandonedRequestLeavesNoEntryAndNoPermits) {
    MultiAcquireSemaphore sem(2);
    EXPECT_EQ(sem.try_acquire(2), nullptr);
    auto big = sem.try_acquire(2);
    auto small = sem.try_acquire(1);
    sem.release(1);  // head (2) does not fit: nothing granted
    EXPECT_FALSE(small->granted);
    sem.abandon(big);  // the head leaves: the one behind it now fits
    EXPECT_TRUE(small->granted);
    EXPECT_EQ(sem.value(), 0);
    EXPECT_EQ(sem.queued(), 0u);

    // A request granted after its waiter gave up hands its permits back.
    auto late = sem.try_acquire(1);
    sem.release(1);
    EXPECT_TRUE(late->granted);
    sem.abandon(late);
    EXPECT_EQ(sem.value(), 1);
}

TEST(MultiAcquireSemaphore, GrantsOnePrefixOfTheQueueAtATime) {
    MultiAcquireSemaphore sem(0);
    std::vector<MultiAcquireSemaphore::Ticket> tickets;
    for (int i = 0; i < 8; ++i) tickets.push_back(sem.try_acquire(1));
    for (int i = 0; i < 8; ++i) {
        sem.release(1);
        for (int j = 0; j < 8; ++j) EXPECT_EQ(tickets[j]->granted, j <= i) << "after release " << i;
    }
}

TEST(MultiAcquireSemaphore, WaitingThreadsWakeWhenGranted) {
    MultiAcquireSemaphore sem(0);
    auto ticket = sem.try_acquire(2);
    std::thread waiter([&] { sem.wait(ticket); });
    EXPECT_FALSE(sem.wait_for(ticket, 10ms));
    sem.release(2);
    waiter.join();
    EXPECT_TRUE(ticket->granted);
    EXPECT_EQ(sem.value(), 0);
}

TEST(MultiAcquireSemaphore, BoundHoldsUnderContention) {
    constexpr int kPermits = 4;
    MultiAcquireSemaphore sem(kPermits);
    std::atomic<int> in_use{0};
    std::atomic<bool> exceeded{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                int n = 1 + (t + i) % kPermits;
                if (auto ticket = sem.try_acquire(n)) sem.wait(ticket);
                if (in_use.fetch_add(n) + n > kPermits) exceeded = true;
                in_use.fetch_sub(n);
                sem.release(n);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_FALSE(exceeded);
    EXPECT_EQ(sem.value(), kPermits);
    EXPECT_EQ(sem.queued(), 0u);
}

TEST(MultiAcquireSemaphore, ReleasePastTheLargestCountIsRefusedAndChangesNothing) {
    constexpr auto kMax = std::numeric_limits<MultiAcquireSemaphore::Count>::max();
    MultiAcquireSemaphore sem(2);
    sem.release(kMax - 2);
    EXPECT_EQ(sem.value(), kMax);
    EXPECT_THROW(sem.release(1), std::overflow_error);
    EXPECT_EQ(sem.value(), kMax);
    // Permits given back by a waiter that leaves stop at the largest count.
    MultiAcquireSemaphore held(0);
    auto ticket = held.try_acquire(5);
    held.release(5);
    ASSERT_TRUE(ticket->granted);
    held.release(kMax);
    held.abandon(ticket);
    EXPECT_EQ(held.value(), kMax);
}
