// The heap thresholds of glibc's allocator for a process that serves large
// outputs.
#pragma once

#include <string_view>

namespace vantorel::native {

// Largest buffer that keep_heap_warm() keeps in the heap, and the free memory
// at the top of a heap that it lets the process keep (twice the former, as
// glibc's own adjustment of the two keeps them). 32 MiB is the highest mmap
// threshold that glibc accepts on 64-bit systems.
inline constexpr int kWarmMmapThreshold = 32 << 20;
inline constexpr int kWarmTrimThreshold = 64 << 20;

// True when `glibc_tunables` (the value of GLIBC_TUNABLES, "name=value"
// pairs separated by ':') sets one of the tunables that fix the mmap and trim
// thresholds or turn off their self-adjustment.
bool tunables_fix_heap_thresholds(std::string_view glibc_tunables);

// Sets glibc's mmap and trim thresholds to kWarmMmapThreshold and
// kWarmTrimThreshold unless the environment shows that the user set them
// (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, MALLOC_TOP_PAD_,
// MALLOC_MMAP_MAX_ or their GLIBC_TUNABLES). Returns whether it set them; it
// does nothing where the C library is not glibc.
bool keep_heap_warm();

}  // namespace vantorel::native
