#include "native/heap_thresholds.hpp"

#include <array>
#include <atomic>
#include <cstdlib>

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

std::atomic<bool> heap_kept_warm{false};
std::atomic<bool> heap_worked{false};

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
    // Both are set: setting either one turns off glibc's adjustment of the other.
    // The trim threshold stays below the 64 MiB size of the heaps of the
    // other threads' arenas: at or above it those heaps never give back their
    // free top, and a burst of large outputs over ~40 arenas kept a gigabyte.
    const bool set = mallopt(M_MMAP_THRESHOLD, kWarmMmapThreshold) == 1 &&
                     mallopt(M_TRIM_THRESHOLD, kWarmTrimThreshold) == 1;
    heap_kept_warm.store(set, std::memory_order_relaxed);
    return set;
#else
    return false;
#endif
}

void note_heap_work() {
    // A load first: the common case writes nothing to a line all threads share.
    if (!heap_worked.load(std::memory_order_relaxed)) {
        heap_worked.store(true, std::memory_order_relaxed);
    }
}

bool release_idle_heap() {
#if defined(__GLIBC__)
    if (!heap_kept_warm.load(std::memory_order_relaxed)) return false;
    if (!heap_worked.exchange(false, std::memory_order_relaxed)) return false;
    // The free chunks inside every heap and the main heap's top: the trim
    // threshold alone leaves them, up to that threshold per arena and more
    // wherever freed buffers lie below a live one.
    malloc_trim(0);
    return true;
#else
    return false;
#endif
}

}  // namespace vantorel::native
