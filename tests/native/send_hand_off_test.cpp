#include "native/send_hand_off.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using vantorel::native::SendHandOff;
using namespace std::chrono_literals;

TEST(SendHandOff, ARequestAlreadyTakenNeedsNoWait) {
    SendHandOff hand_off;
    int request = 0;
    hand_off.taken(&request);
    EXPECT_TRUE(hand_off.wait_taken(&request, 0ns));
}

TEST(SendHandOff, TheWaitEndsWhenTheSenderTakesThatRequest) {
    SendHandOff hand_off;
    int earlier = 0, request = 0;
    std::thread sender([&] {
        hand_off.taken(&earlier);
        hand_off.taken(&request);
    });
    EXPECT_TRUE(hand_off.wait_taken(&request, 30s));
    sender.join();
}

TEST(SendHandOff, ARequestNotTakenEndsTheWaitAtItsLimit) {
    SendHandOff hand_off;
    int other = 0, request = 0;
    hand_off.taken(&other);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(hand_off.wait_taken(&request, 2ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2ms);
    // A later request taken after it does not count as it either.
    int later = 0;
    hand_off.taken(&later);
    EXPECT_FALSE(hand_off.wait_taken(&request, 0ns));
}

TEST(SendHandOff, ProgressTellsWhatTheSenderAskedForAndTook) {
    SendHandOff hand_off;
    int first = 0, end = 0;
    EXPECT_FALSE(hand_off.progress(&end).taken);
    EXPECT_EQ(hand_off.progress(&end).asked, 0);
    const auto before = std::chrono::steady_clock::now();
    hand_off.asked();
    hand_off.taken(&first);
    const auto first_progress = hand_off.progress(&end);
    EXPECT_FALSE(first_progress.taken);
    EXPECT_EQ(first_progress.asked, 1);
    EXPECT_GE(first_progress.last_at, before);
    hand_off.asked();
    hand_off.taken(&end);
    const auto last = hand_off.progress(&end);
    EXPECT_TRUE(last.taken);
    EXPECT_EQ(last.asked, 2);
    EXPECT_GE(last.last_at, first_progress.last_at);
}
