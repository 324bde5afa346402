/*
 * Tests BatchPolicy::release. Given the pending count, the seconds since the last release and a
 * force flag, it returns how many items to release now, or nullopt to keep waiting.
 */
#include "native/batcher.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vantorel::native {
namespace {

// released is nullopt when the policy should wait, and a count otherwise.
struct Case {
    const char *what;
    std::size_t pending;
    double since_last_release;
    bool force;
    std::optional<std::size_t> released;
};

// With a batch of 128 and an interval of 1.0 s, a release is due at 128 pending, once the elapsed
// time reaches 1.0 (inclusive), or when forced. The count is min(pending, 128), so 300 gives 128.
// A due release with nothing pending returns 0, not nullopt.
TEST(BatchPolicy, ReleasesBySizeTimeOrForce) {
    const BatchPolicy policy{128, 1.0};
    const Case cases[] = {
        {"nothing due", 5, 0.5, false, std::nullopt},
        {"empty, nothing due", 0, 0.0, false, std::nullopt},
        {"one short of a batch", 127, 0.999, false, std::nullopt},
        {"exactly a batch", 128, 0.0, false, 128},
        {"more than a batch takes one batch", 300, 0.0, false, 128},
        {"interval reached exactly", 1, 1.0, false, 1},
        {"interval long passed", 1, 10.0, false, 1},
        {"interval passed, nothing pending", 0, 2.0, false, 0},
        {"forced remainder", 44, 0.0, true, 44},
        {"forced, nothing pending", 0, 0.0, true, 0},
        {"forced takes at most a batch", 300, 0.0, true, 128},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(policy.release(c.pending, c.since_last_release, c.force), c.released) << c.what;
    }
}

// An elapsed time of 0.0 already reaches an interval of 0 or less, so every call releases, even
// with nothing pending.
TEST(BatchPolicy, IntervalOfZeroOrLessReleasesEveryTime) {
    for (double interval : {0.0, -1.0}) {
        const BatchPolicy policy{4, interval};
        EXPECT_EQ(policy.release(0, 0.0, false), std::optional<std::size_t>(0)) << interval;
        EXPECT_EQ(policy.release(2, 0.0, false), std::optional<std::size_t>(2)) << interval;
    }
}

// The 60 s interval is never reached here. Three pending items fill a batch of one, while zero
// pending stays below it and waits.
TEST(BatchPolicy, BatchOfOneReleasesEachItem) {
    const BatchPolicy policy{1, 60.0};
    EXPECT_EQ(policy.release(3, 0.0, false), std::optional<std::size_t>(1));
    EXPECT_EQ(policy.release(0, 0.0, false), std::nullopt);
}

}  // namespace
}  // namespace vantorel::native
