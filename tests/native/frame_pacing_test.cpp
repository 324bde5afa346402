#include "native/frame_pacing.hpp"

#include <gtest/gtest.h>

namespace vantorel::native {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
constexpr PacingLimits kDefaults{60 * kSecond, 30 * kSecond, 300 * kSecond};

TEST(FramePacer, FollowsTheLagAcrossSyncPoints) {
    FramePacer pacer(kDefaults);
    struct Step {
        double clock, frame;
        double delay;
        PacingVerdict verdict;
    } steps[] = {
        {100.0, 0.0, 0.0, PacingVerdict::kProcess},  // first sync point, no lag
        {110.0, 5.0, 5.0, PacingVerdict::kProcess},
        {146.0, 6.0, 40.0, PacingVerdict::kSkip},   // 46 s since the sync point: no re-sync
        {161.5, 7.0, 54.5, PacingVerdict::kSkip},   // 61.5 s: re-sync carrying 54.5 s
        {162.5, 8.0, 54.5, PacingVerdict::kSkip},   // measured from the new sync point
        {161.0, 46.0, 15.0, PacingVerdict::kProcess},  // a burst catches up
    };
    for (const auto &s : steps) {
        auto us = [](double seconds) { return static_cast<std::int64_t>(seconds * kSecond); };
        EXPECT_EQ(pacer.pace(us(s.clock), us(s.frame)), s.verdict) << s.clock;
        EXPECT_EQ(pacer.delay_us(), us(s.delay)) << s.clock;
    }
}

TEST(FramePacer, ThresholdsAreStrict) {
    struct Case {
        std::int64_t lag_us;
        PacingVerdict verdict;
    } cases[] = {
        {-5 * kSecond, PacingVerdict::kProcess},
        {30 * kSecond, PacingVerdict::kProcess},
        {30 * kSecond + 1, PacingVerdict::kSkip},
        {300 * kSecond, PacingVerdict::kSkip},
        {300 * kSecond + 1, PacingVerdict::kStop},
    };
    for (const auto &c : cases) {
        // No re-sync in between: a sync interval longer than the lag.
        FramePacer pacer({1000 * kSecond, 30 * kSecond, 300 * kSecond});
        pacer.pace(kSecond, 0);
        EXPECT_EQ(pacer.pace(kSecond + 10 * kSecond + c.lag_us, 10 * kSecond), c.verdict) << c.lag_us;
    }
}

TEST(FramePacer, SyncIntervalIsStrictAndAClockOfZeroIsNoSyncPoint) {
    FramePacer pacer({60 * kSecond, 30 * kSecond, 300 * kSecond});
    pacer.pace(0, 0);  // taken, but counts as unset: the next packet syncs again
    EXPECT_EQ(pacer.pace(50 * kSecond, 0), PacingVerdict::kProcess);
    EXPECT_EQ(pacer.delay_us(), 0);
    // Exactly one interval later: no re-sync, so the lag keeps growing from here.
    pacer.pace(110 * kSecond, 40 * kSecond);
    EXPECT_EQ(pacer.delay_us(), 20 * kSecond);
    EXPECT_EQ(pacer.pace(111 * kSecond, 40 * kSecond), PacingVerdict::kProcess);
    EXPECT_EQ(pacer.delay_us(), 21 * kSecond);
}

TEST(FrameSeconds, IsTheExactProductRoundedOnce) {
    EXPECT_EQ(frame_seconds(512, 1, 256), 2.0);
    EXPECT_EQ(frame_seconds(3, 1, 10), 0.3);
    EXPECT_EQ(frame_seconds(-90000, 1, 90000), -1.0);
    EXPECT_EQ(frame_seconds(std::int64_t{1} << 60, 1, 1000), std::nullopt);
}

}  // namespace
}  // namespace vantorel::native
