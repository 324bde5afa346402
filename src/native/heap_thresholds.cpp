#include "native/heap_thresholds.hpp"

#include <array>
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
    return mallopt(M_MMAP_THRESHOLD, kWarmMmapThreshold) == 1 &&
           mallopt(M_TRIM_THRESHOLD, kWarmTrimThreshold) == 1;
#else
    return false;
#endif
}

}  // namespace vantorel::native
