#include "native/thread_policy.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

namespace vantorel::native {
namespace {

// Each case runs on a thread of its own: the policy is per thread.
struct PolicyCase {
    int before;     // the thread's policy when it asks
    bool deferred;  // what defer_on_wakeup() returns
    int after;
};

TEST(DeferOnWakeup, SetsBatchOnlyOverTheDefaultPolicy) {
    const PolicyCase cases[] = {
        {SCHED_OTHER, true, SCHED_BATCH},
        {SCHED_BATCH, true, SCHED_BATCH},
        {SCHED_IDLE, false, SCHED_IDLE},  // a policy somebody chose stays
    };
    for (const auto &c : cases) {
        int before = -1, after = -1;
        bool deferred = false;
        std::thread([&] {
            struct sched_param param {};
            if (c.before != SCHED_OTHER) sched_setscheduler(0, c.before, &param);
            before = sched_getscheduler(0);
            deferred = defer_on_wakeup();
            after = sched_getscheduler(0);
        }).join();
        ASSERT_EQ(before, c.before);
        EXPECT_EQ(deferred, c.deferred) << "policy " << c.before;
        EXPECT_EQ(after, c.after) << "policy " << c.before;
    }
    // The thread that made the others keeps its own policy.
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace vantorel::native
