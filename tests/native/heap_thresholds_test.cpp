#include "native/heap_thresholds.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

using namespace std::chrono_literals;
using vantorel::native::begin_heap_work;
using vantorel::native::end_heap_work;
using vantorel::native::keep_heap_warm;
using vantorel::native::idle_release_due_in;
using vantorel::native::note_heap_arena;
using vantorel::native::note_heap_item_thread;
using vantorel::native::kReleaseTopPad;
using vantorel::native::release_idle_heap;

// Writes every byte of `buffer` in a way the compiler keeps: a malloc whose
// block is only written and freed may be dropped altogether.
void fill(void *buffer, std::size_t size) {
    std::memset(buffer, 1, size);
    asm volatile("" : : "r"(buffer) : "memory");
}

// Forgets whatever an earlier test in this process left for a release.
void settle_heap() {
    while (release_idle_heap(0s)) {
    }
}

// How a thread notes its arena: not at all (a host's thread), as one of the
// runner's threads that did no work for an item (a reader, the sending
// thread of an idle poll), or as one that did.
enum class Notes { kNothing, kArena, kItemWork };

// A thread that stays until it is told to end; it notes first as `notes` says.
class ParkedThread {
public:
    explicit ParkedThread(Notes notes)
        : thread_([this, notes] {
              if (notes == Notes::kArena) note_heap_arena();
              if (notes == Notes::kItemWork) note_heap_item_thread();
              std::unique_lock<std::mutex> lock(mutex_);
              started_ = true;
              changed_.notify_all();
              changed_.wait(lock, [&] { return may_end_; });
          }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started_; });
    }

    void end() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            may_end_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false, may_end_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

// An idle poll thread asks every few seconds: the heap is released once the
// process has had no work in flight for the quiet time, and again, without
// work, once a thread that did work for an item and was alive at a look has
// ended (gRPC's per-call threads free their requests as they end); the end
// of a host's thread, or of a runner's thread that did no such work (the
// sending thread of every idle poll), is no reason. Never in a process whose
// thresholds are the user's.
TEST(IdleHeap, ReleasedOnceTheProcessIsIdle) {
    begin_heap_work();
    end_heap_work();
    if (!keep_heap_warm()) GTEST_SKIP() << "the environment sets the heap thresholds";
    EXPECT_TRUE(release_idle_heap(0s));  // the work noted before still counts
    EXPECT_FALSE(release_idle_heap(0s));

    ParkedThread hosts(Notes::kNothing), idle_polls(Notes::kArena), items(Notes::kItemWork);
    EXPECT_FALSE(release_idle_heap(0s));  // new threads are no reason
    hosts.end();
    idle_polls.end();
    EXPECT_EQ(idle_release_due_in(0s), std::nullopt);
    EXPECT_FALSE(release_idle_heap(0s));
    items.end();
    EXPECT_EQ(idle_release_due_in(1h), std::chrono::steady_clock::duration::zero());
    EXPECT_TRUE(release_idle_heap(0s));
    EXPECT_FALSE(release_idle_heap(0s));
    // An item's thread that ended before any look since it did its work left
    // nothing behind for a release to give back.
    ParkedThread(Notes::kItemWork).end();
    EXPECT_FALSE(release_idle_heap(0s));

    // One item still in flight keeps the heap warm, however long the other
    // poll threads have waited.
    begin_heap_work();
    begin_heap_work();
    end_heap_work();
    EXPECT_FALSE(release_idle_heap(0s));
    EXPECT_EQ(idle_release_due_in(0s), std::nullopt);
    end_heap_work();
    EXPECT_FALSE(release_idle_heap(1h));  // work ended less than the quiet time ago
    // Due the quiet time after the work ended, however long a waiter has waited.
    const auto due = idle_release_due_in(1h);
    ASSERT_TRUE(due.has_value());
    EXPECT_GT(*due, 59min);
    EXPECT_LE(*due, 1h);
    EXPECT_EQ(idle_release_due_in(0s), std::chrono::steady_clock::duration::zero());
    EXPECT_TRUE(release_idle_heap(0s));
    EXPECT_FALSE(release_idle_heap(0s));
    EXPECT_EQ(idle_release_due_in(0s), std::nullopt);
}

long resident_mib() {
    long pages = 0, resident = 0;
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) / (1 << 20) : -1;
}

// Large buffers freed by the runner's threads that ran at once, each in an
// arena of its own, stay at the tops of those arenas while work is in
// flight; an idle release gives them back from the releasing thread, both
// those of arenas whose threads have ended and that of a thread still alive.
TEST(IdleHeap, GivesBackTheTopsOfThreadArenas) {
    if (!keep_heap_warm()) GTEST_SKIP() << "the environment sets the heap thresholds";
    settle_heap();
    constexpr int kThreads = 5;                  // the last one stays alive
    constexpr std::size_t kBuffer = 24 << 20;  // kept in the heap, below the mmap threshold
    const long before = resident_mib();
    ASSERT_GT(before, 0);

    std::mutex mutex;
    std::condition_variable changed;
    int freed = 0;
    bool released = false;
    begin_heap_work();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            note_heap_arena();
            auto *buffer = static_cast<char *>(std::malloc(kBuffer));
            ASSERT_NE(buffer, nullptr);
            fill(buffer, kBuffer);
            std::unique_lock<std::mutex> lock(mutex);
            // Every buffer is allocated before any is freed: no arena is shared.
            ++freed;
            changed.notify_all();
            changed.wait(lock, [&] { return freed >= kThreads; });
            lock.unlock();
            std::free(buffer);
            lock.lock();
            ++freed;
            changed.notify_all();
            if (i + 1 < kThreads) return;
            changed.wait(lock, [&] { return released; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return freed == 2 * kThreads; });
    }
    for (int i = 0; i + 1 < kThreads; ++i) threads[i].join();
    end_heap_work();
    const long kept = resident_mib() - before;
    EXPECT_GT(kept, static_cast<long>(kThreads * (kBuffer >> 20) * 3 / 4));

    EXPECT_TRUE(release_idle_heap(0s));
    // What a release leaves resident at the top of each heap, the main one's too.
    const long pads = (kThreads + 1) * (kReleaseTopPad >> 20);
    EXPECT_LT(resident_mib() - before, 8 + pads);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    threads.back().join();
}

long vm_size_mib() {
    long pages = 0;
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    const int read = std::fscanf(statm, "%ld", &pages);
    std::fclose(statm);
    return read == 1 ? pages * sysconf(_SC_PAGESIZE) / (1 << 20) : -1;
}

long thread_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// A buffer of `size` built and dropped `times` times on the calling thread;
// returns the page faults that took, per buffer.
long faults_per_buffer(std::size_t size, int times) {
    const long first = thread_faults();
    for (int i = 0; i < times; ++i) {
        auto *buffer = static_cast<char *>(std::malloc(size));
        if (buffer == nullptr) return -1;
        fill(buffer, size);
        std::free(buffer);
    }
    return (thread_faults() - first) / times;
}

// faults_per_buffer() on a new thread of its own, which takes a free arena.
long faults_per_buffer_on_a_new_thread(std::size_t size, int times) {
    long faults = -1;
    std::thread([&] { faults = faults_per_buffer(size, times); }).join();
    return faults;
}

// A spell of work on a thread that then ends (as gRPC's per-call threads do),
// its 8 MiB buffer left free at the top of its arena, and the idle release.
void spell_of_work() {
    begin_heap_work();
    std::thread([] {
        note_heap_arena();
        faults_per_buffer(8 << 20, 1);
    }).join();
    end_heap_work();
    EXPECT_TRUE(release_idle_heap(0s));
}

// Each arena reserves 64 MiB of address space and is never unmapped: a
// release that made one would add that much every time.
TEST(IdleHeap, ReleasesMakeNoArena) {
    if (!keep_heap_warm()) GTEST_SKIP() << "the environment sets the heap thresholds";
    settle_heap();
    spell_of_work();
    const long before = vm_size_mib();
    for (int i = 0; i < 10; ++i) spell_of_work();
    EXPECT_LT(vm_size_mib() - before, 64);
}

// A new thread takes the arena of the thread that ended last. A release
// leaves a little of each heap's top resident, so the new thread's first
// buffers of a MiB find their pages there, as they would without a release
// (else 256 faults for the first, tens of times the cost of the loop below
// on a VM).
TEST(IdleHeap, ANewThreadsFirstBuffersFindTheirPages) {
    if (!keep_heap_warm()) GTEST_SKIP() << "the environment sets the heap thresholds";
    settle_heap();
    spell_of_work();
    spell_of_work();
    const long faults = faults_per_buffer_on_a_new_thread(1 << 20, 10);
    EXPECT_GE(faults, 0);
    EXPECT_LT(faults, 8);
}

// After a release every thread frees as with the work thresholds: a buffer
// of a few MiB built and dropped in a loop stays in the heap, where a
// threshold left under the buffer's size would give its pages back on each
// free and fault them in again on the next allocation (1,536 faults for 6 MiB).
TEST(IdleHeap, AfterAReleaseLargeFreesKeepTheirPages) {
    if (!keep_heap_warm()) GTEST_SKIP() << "the environment sets the heap thresholds";
    settle_heap();
    spell_of_work();
    const long faults = faults_per_buffer_on_a_new_thread(6 << 20, 20);
    EXPECT_GE(faults, 0);
    EXPECT_LT(faults, 200);
}

// On a new thread: two buffers of 24 MiB fill its arena's first heap (64 MiB
// at most), so a third is made in a heap of its own and freed, leaving that
// heap wholly free; the page faults of a fourth made after it. `resident`
// gets the MiB resident above `before` once all are freed.
long faults_after_an_extra_heap_is_freed(bool notes, long before, long &resident) {
    constexpr std::size_t kBuffer = 24 << 20;
    long faults = -1;
    std::thread([&] {
        if (notes) note_heap_arena();
        void *first = std::malloc(kBuffer), *second = std::malloc(kBuffer);
        if (first != nullptr && second != nullptr) {
            fill(first, kBuffer);
            fill(second, kBuffer);
            faults_per_buffer(kBuffer, 1);
            faults = faults_per_buffer(kBuffer, 1);
        }
        std::free(first);
        std::free(second);
        resident = resident_mib() - before;
    }).join();
    return faults;
}

// While work is in flight, an extra heap of a thread arena that its buffer
// leaves wholly free stays mapped where the heap before it has no room for
// another such buffer, so the next item's buffer finds its pages there
// (glibc's own pad unmaps it at once: 6,144 faults for 24 MiB); an idle
// release gives it back. After the release a host's thread has glibc's own
// behaviour again: its wholly free heap goes at once.
TEST(IdleHeap, WhileWorkingAnArenasExtraHeapKeepsItsPages) {
    if (!keep_heap_warm()) GTEST_SKIP() << "the environment sets the heap thresholds";
    settle_heap();
    const long before = resident_mib();
    ASSERT_GT(before, 0);
    long resident = -1;
    begin_heap_work();
    const long working = faults_after_an_extra_heap_is_freed(true, before, resident);
    end_heap_work();
    EXPECT_GE(working, 0);
    EXPECT_LT(working, 64);
    EXPECT_GT(resident, 3 * 24 * 3 / 4);
    EXPECT_TRUE(release_idle_heap(0s));
    EXPECT_LT(resident_mib() - before, 8 + 2 * (kReleaseTopPad >> 20));

    const long host = faults_after_an_extra_heap_is_freed(false, resident_mib(), resident);
    EXPECT_GT(host, 24 * 256 / 2);
}

// Four buffers of 16 MiB made on the calling thread and freed together, then
// made again; returns the page faults of the second making.
long faults_after_buffers_freed_together() {
    constexpr std::size_t kBuffer = 16 << 20;
    constexpr int kCount = 4;
    void *buffers[kCount] = {};
    long faults = -1;
    for (int round = 0; round < 2; ++round) {
        const long first = thread_faults();
        for (auto &buffer : buffers) {
            buffer = std::malloc(kBuffer);
            if (buffer != nullptr) fill(buffer, kBuffer);
        }
        faults = thread_faults() - first;
        for (auto &buffer : buffers) std::free(std::exchange(buffer, nullptr));
    }
    return faults;
}

// A poll thread on the main thread frees an item's output and post together
// with the last item's post: while work is in flight the main heap keeps
// the top they leave, where glibc's 64 MiB threshold trimmed it to the pad
// and the next buffers faulted 32 MiB in again (8,192 faults). After an idle
// release the threshold is the idle one again.
TEST(IdleHeap, WhileWorkingTheMainHeapKeepsBuffersFreedTogether) {
    if (!keep_heap_warm()) GTEST_SKIP() << "the environment sets the heap thresholds";
    settle_heap();
    begin_heap_work();
    const long working = faults_after_buffers_freed_together();
    end_heap_work();
    EXPECT_GE(working, 0);
    EXPECT_LT(working, 64);
    EXPECT_TRUE(release_idle_heap(0s));

    EXPECT_GT(faults_after_buffers_freed_together(), 4 * 4096 / 2);
}

// A child that a host thread forks while the runner releases its heap (a
// multiprocessing worker, say) has only the forking thread: it must not keep
// the trim threshold that a release lowers for its trims (every free of a
// large buffer would then give its pages back), nor a lock that a thread of
// the parent held.
TEST(IdleHeap, AChildForkedDuringAReleaseKeepsTheWorkThresholds) {
    if (!keep_heap_warm()) GTEST_SKIP() << "the environment sets the heap thresholds";
    settle_heap();
    std::atomic<bool> done{false};
    std::thread releasing([&] {
        while (!done) spell_of_work();
    });
    int bad_children = 0;
    for (int i = 0; i < 100 && bad_children == 0; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A release of its own, then 6 MiB buffers that stay in the heap.
            begin_heap_work();
            end_heap_work();
            release_idle_heap(0s);
            faults_per_buffer(6 << 20, 1);
            _exit(faults_per_buffer(6 << 20, 4) < 200 ? 0 : 1);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad_children;
    }
    done = true;
    releasing.join();
    EXPECT_EQ(bad_children, 0);
}

}  // namespace
