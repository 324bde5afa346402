#include "native/heap_thresholds.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
    bool kept_warm = false;
    bool idle = false;         // the idle trim threshold is set
    bool worked = false;       // work has ended since the last release
    int in_flight = 0;
    Clock::time_point last_work{};
    unsigned long releases = 0;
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

// The arenas that no thread holds (those of gRPC's per-call threads, which
// have ended) see no free, so glibc never trims their tops. A new thread
// takes such an arena before it makes one, so threads started one by one,
// each keeping its block until the walk ends, take every one of them; the
// first thread that finds none makes a new arena, which ends the walk. Then
// each thread frees its block, and glibc trims the arena the block is in.
// Plain threads, unlike the rest of the package's: they run no Python, need
// no GIL and are joined before this returns, so no exit can find them.
void trim_unheld_arenas() {
    const int arenas = count_arenas();
    std::mutex mutex;
    std::condition_variable changed;
    int holding = 0;
    bool walked = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < arenas; ++i) {
        try {
            threads.emplace_back([&] {
                void *block = own_arena_block();
                std::unique_lock<std::mutex> lock(mutex);
                ++holding;
                changed.notify_all();
                changed.wait(lock, [&] { return walked; });
                lock.unlock();
                std::free(block);
            });
        } catch (const std::system_error &) {
            break;  // no thread to spare: the arenas walked so far are trimmed
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return holding == static_cast<int>(threads.size()); });
        }
        if (count_arenas() != arenas) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        walked = true;
    }
    changed.notify_all();
    for (std::thread &thread : threads) thread.join();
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
#if defined(__GLIBC__)
    if (state.idle) {
        mallopt(M_TRIM_THRESHOLD, kWorkTrimThreshold);
        state.idle = false;
    }
#endif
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
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.kept_warm) return false;
        release = state.worked && state.in_flight == 0 && Clock::now() - state.last_work >= quiet;
        if (release) {
            // Set under the lock, so that a begin_heap_work() after it puts
            // the work threshold back.
            mallopt(M_TRIM_THRESHOLD, kIdleTrimThreshold);
            state.idle = true;
            state.worked = false;
            ++state.releases;
        }
        if (!state.idle || releases_seen == state.releases) return false;
        releases_seen = state.releases;
    }
    if (release) {
        // The free chunks inside every heap and the main heap's top, then
        // the tops of the arenas that no thread holds.
        malloc_trim(0);
        trim_unheld_arenas();
    }
    trim_own_heap();
    return true;
#else
    (void)quiet;
    return false;
#endif
}

void trim_own_heap() {
#if defined(__GLIBC__)
    std::free(own_arena_block());
#endif
}

}  // namespace vantorel::native
