#include "native/heap_thresholds.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantorel::native {

namespace {

// Each of these fixes the thresholds or turns off their self-adjustment, so
// any of them means the user has taken the heap's thresholds in hand.
constexpr std::array<const char *, 4> kThresholdVariables = {
    "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_"};
constexpr std::array<std::string_view, 4> kThresholdTunables = {
    "glibc.malloc.mmap_threshold", "glibc.malloc.trim_threshold", "glibc.malloc.top_pad",
    "glibc.malloc.mmap_max"};

using Clock = std::chrono::steady_clock;

struct HeapState {
    std::mutex mutex;
    std::mutex trimming;       // held while the trim threshold is lowered
    bool kept_warm = false;
    bool released = false;     // released, and no work has begun since
    bool worked = false;       // work has ended since the last release
    int in_flight = 0;
    Clock::time_point last_work{};
    unsigned long releases = 0;
    std::uintptr_t walk_bottom = 0;  // heap_stretch() of the arena that ends a walk
    int walk_arenas = 0;             // the number of arenas when it was left there
    std::vector<long> threads_seen;  // thread_ids() when a released heap was last looked at
};

// Never destroyed: poll threads may still end their work during the exit.
HeapState &heap_state() {
    static auto *state = new HeapState();
    return *state;
}

// The releases whose trim of its own arena the calling thread has made.
thread_local unsigned long releases_seen = 0;

#if defined(__GLIBC__)

// glibc trims an arena's top when a chunk of at least this size (its fastbin
// consolidation threshold) is freed in that arena.
constexpr std::size_t kTrimmingFree = 64 << 10;

// A block from the calling thread's arena; written to, so that the compiler
// cannot drop a malloc whose block is only freed.
void *own_arena_block() {
    void *block = std::malloc(kTrimmingFree);
    if (block != nullptr) static_cast<volatile char *>(block)[0] = 0;
    return block;
}

// The number of glibc's arenas (malloc_info's <heap> elements), or -1.
int count_arenas() {
    char *text = nullptr;
    std::size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out == nullptr) return -1;
    const bool listed = malloc_info(0, out) == 0;
    std::fclose(out);
    int count = 0;
    for (const char *at = text; listed && (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) {
        ++count;
    }
    std::free(text);
    return listed ? count : -1;
}

// The ids of this process's threads, in order; empty when unknown.
std::vector<long> thread_ids() {
    std::vector<long> ids;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (const dirent *entry = readdir(tasks)) {
        char *end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0') ids.push_back(id);
    }
    closedir(tasks);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The 64 MiB-aligned stretch of address space that holds `block`. glibc
// places each heap of a thread arena alone in such a stretch (aligned to its
// size), so two blocks in one stretch are in one heap.
std::uintptr_t heap_stretch(const void *block) {
    return reinterpret_cast<std::uintptr_t>(block) >> 26;
}

// The arenas that no thread holds (those of gRPC's per-call threads, which
// have ended) see no free, so glibc never trims their tops. A new thread
// takes the arena that the last thread to end left (glibc keeps them in a
// stack) before it makes one, so threads started one by one, each keeping
// its block until the walk ends, take them all; then each thread frees its
// block, and glibc trims the arena the block is in.
//
// The walk must not go on past the last free arena: the next thread would
// make a new one, which stays (64 MiB of address space), and every release
// would add one. Nothing tells how many are free, so the walk leaves an
// arena of its own at the bottom of glibc's stack: the first walk ends when
// a thread makes one, and that thread ends first, before the others put
// theirs back on top of it. The next walk ends at the thread that gets it
// back (its block lies in that arena's heap), having taken every arena
// above it, unless glibc has made arenas since: then threads may have taken
// every free arena, that one too, and the walk goes on to make a new one to
// leave at the bottom. So a walk adds an arena only after glibc has made
// some for a new high of threads at once.
//
// Plain threads, unlike the rest of the package's: they run no Python, need
// no GIL and are joined before this returns, so no exit can find them.
void trim_unheld_arenas(HeapState &state) {
    const int arenas = count_arenas();
    if (arenas < 0) return;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uintptr_t> stretches(arenas, 0);
    int holding = 0;
    int ending_from = arenas;  // the threads at this index and above may end
    std::vector<std::thread> walking;
    bool at_bottom = false;
    for (int i = 0; i < arenas; ++i) {
        try {
            walking.emplace_back([&, i] {
                void *block = own_arena_block();
                std::unique_lock<std::mutex> lock(mutex);
                stretches[i] = heap_stretch(block);
                ++holding;
                changed.notify_all();
                changed.wait(lock, [&] { return i >= ending_from; });
                lock.unlock();
                std::free(block);
            });
        } catch (const std::system_error &) {
            break;  // no thread to spare: the arenas walked so far are trimmed
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return holding == static_cast<int>(walking.size()); });
        }
        // The arena left at the bottom ends the walk unless glibc has made
        // arenas since: their threads may have taken it, and put it back
        // anywhere in the stack.
        const bool bottom = stretches[i] == state.walk_bottom && arenas == state.walk_arenas;
        if (bottom || count_arenas() != arenas) {
            at_bottom = true;
            break;
        }
    }
    const int last = static_cast<int>(walking.size()) - 1;
    if (at_bottom) {
        // The arena that ended the walk goes back first: under the others.
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending_from = last;
        }
        changed.notify_all();
        walking[last].join();
        state.walk_bottom = stretches[last];
        state.walk_arenas = count_arenas();
    }
    // The others end one by one, the last taken first, which leaves glibc's
    // stack as the walk found it: the next new thread takes the arena it
    // would have taken without the walk.
    for (int i = at_bottom ? last - 1 : last; i >= 0; --i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending_from = i;
        }
        changed.notify_all();
        walking[i].join();
    }
}

// glibc gives back the free top of a thread arena only on a free made in that
// arena that leaves more than the trim threshold there, so a release lowers
// the threshold for its trims. Only for them: left under the mmap threshold,
// it would make every other thread's free of a large buffer give its pages
// back, and its next allocation fault them in again (tens of times glibc's
// cost for buffers of a few MiB). The trims keep kReleaseTopPad, glibc's
// top pad, at each top.
template <class Trims>
void with_release_threshold(HeapState &state, Trims trims) {
    std::lock_guard<std::mutex> lock(state.trimming);
    mallopt(M_TRIM_THRESHOLD, kReleaseTrimThreshold);
    mallopt(M_TOP_PAD, kReleaseTopPad);
    trims();
    mallopt(M_TOP_PAD, kDefaultTopPad);
    mallopt(M_TRIM_THRESHOLD, kWorkTrimThreshold);
}

#endif

}  // namespace

bool tunables_fix_heap_thresholds(std::string_view glibc_tunables) {
    while (!glibc_tunables.empty()) {
        const std::size_t end = glibc_tunables.find(':');
        const std::string_view pair = glibc_tunables.substr(0, end);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos) {
            const std::string_view name = pair.substr(0, equals);
            for (std::string_view tunable : kThresholdTunables) {
                if (name == tunable) return true;
            }
        }
        if (end == std::string_view::npos) break;
        glibc_tunables.remove_prefix(end + 1);
    }
    return false;
}

bool keep_heap_warm() {
#if defined(__GLIBC__)
    for (const char *variable : kThresholdVariables) {
        if (std::getenv(variable) != nullptr) return false;
    }
    if (const char *tunables = std::getenv("GLIBC_TUNABLES")) {
        if (tunables_fix_heap_thresholds(tunables)) return false;
    }
    HeapState &state = heap_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Both are set: setting either one turns off glibc's adjustment of the other.
    const bool set = mallopt(M_MMAP_THRESHOLD, kWarmMmapThreshold) == 1 &&
                     mallopt(M_TRIM_THRESHOLD, kWorkTrimThreshold) == 1;
    state.kept_warm = set;
    return set;
#else
    return false;
#endif
}

void begin_heap_work() {
    HeapState &state = heap_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.in_flight;
    state.last_work = Clock::now();
    state.released = false;
}

void end_heap_work() {
    HeapState &state = heap_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.in_flight;
    state.worked = true;
    state.last_work = Clock::now();
}

bool release_idle_heap(Clock::duration quiet) {
#if defined(__GLIBC__)
    HeapState &state = heap_state();
    bool release = false, walk = false, seen = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.kept_warm) return false;
        release = state.worked && state.in_flight == 0 && Clock::now() - state.last_work >= quiet;
        if (release) {
            state.released = true;
            state.worked = false;
            ++state.releases;
        }
        if (state.released) {
            // A thread that was still ending its call when the heap was
            // released (gRPC's per-call threads end a moment after their
            // item, as the next call's begins) leaves its arena untrimmed:
            // walk again once a thread seen last time has ended.
            std::vector<long> threads = thread_ids();
            walk = release || !std::includes(threads.begin(), threads.end(),
                                             state.threads_seen.begin(), state.threads_seen.end());
            state.threads_seen = std::move(threads);
        }
        seen = state.released && releases_seen != state.releases;
        if (seen) releases_seen = state.releases;
    }
    if (release) {
        // The free chunks inside every heap and the main heap's top (which
        // malloc_trim gives back whatever the threshold).
        malloc_trim(kReleaseTopPad);
    }
    if (walk) with_release_threshold(state, [&] { trim_unheld_arenas(state); });
    if (!seen) return false;
    trim_own_heap();
    return true;
#else
    (void)quiet;
    return false;
#endif
}

void trim_own_heap() {
#if defined(__GLIBC__)
    HeapState &state = heap_state();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.kept_warm) return;  // the thresholds are the host's
    }
    with_release_threshold(state, [] { std::free(own_arena_block()); });
#endif
}

}  // namespace vantorel::native
