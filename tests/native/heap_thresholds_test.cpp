#include "native/heap_thresholds.hpp"

#include <gtest/gtest.h>

#include <string>

using vantorel::native::tunables_fix_heap_thresholds;

namespace {

struct TunablesCase {
    std::string tunables;
    bool fixes_thresholds;
};

void PrintTo(const TunablesCase &c, std::ostream *os) { *os << '"' << c.tunables << '"'; }

class Tunables : public ::testing::TestWithParam<TunablesCase> {};

TEST_P(Tunables, OnlyTheThresholdTunablesCount) {
    EXPECT_EQ(tunables_fix_heap_thresholds(GetParam().tunables), GetParam().fixes_thresholds);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Tunables,
    ::testing::Values(
        TunablesCase{"", false},
        TunablesCase{"glibc.malloc.mmap_threshold=131072", true},
        TunablesCase{"glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=0", true},
        TunablesCase{"glibc.malloc.top_pad=0:glibc.malloc.arena_max=2", true},
        TunablesCase{"glibc.malloc.mmap_max=0", true},
        // Other tunables, names that only begin like one, and a name without a value.
        TunablesCase{"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", false},
        TunablesCase{"glibc.malloc.mmap_threshold_x=1:xglibc.malloc.top_pad=1", false},
        TunablesCase{"glibc.malloc.trim_threshold:glibc.mem.tagging=1", false},
        TunablesCase{"glibc.mem.tagging=glibc.malloc.trim_threshold=1", false}));

}  // namespace

namespace {

using vantorel::native::keep_heap_warm;
using vantorel::native::note_heap_work;
using vantorel::native::release_idle_heap;

// An idle poll thread asks every few seconds: the heap is trimmed once per
// spell of work, and never in a process whose thresholds are the user's.
TEST(IdleHeap, ReleasedOnceAfterEachSpellOfWork) {
    note_heap_work();
    EXPECT_FALSE(release_idle_heap());  // the thresholds are not ours yet
    if (!keep_heap_warm()) GTEST_SKIP() << "the environment sets the heap thresholds";
    EXPECT_TRUE(release_idle_heap());  // the work noted before still counts
    EXPECT_FALSE(release_idle_heap());
    note_heap_work();
    note_heap_work();
    EXPECT_TRUE(release_idle_heap());
    EXPECT_FALSE(release_idle_heap());
}

}  // namespace
