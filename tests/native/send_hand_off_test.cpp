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
