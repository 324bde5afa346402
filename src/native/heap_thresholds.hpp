// The heap thresholds of glibc's allocator for a process that serves large
// outputs, and the release of the heap's free memory once it is idle.
#pragma once

#include <string_view>

namespace vantorel::native {

// Largest buffer that keep_heap_warm() keeps in the heap (32 MiB is the
// highest mmap threshold that glibc accepts on 64-bit systems), and the free
// memory at the top of a heap above which the heap gives memory back.
inline constexpr int kWarmMmapThreshold = 32 << 20;
inline constexpr int kWarmTrimThreshold = 16 << 20;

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

// Notes that work has run on the heap since the last release_idle_heap().
// Cheap enough for every work item; safe from any thread.
void note_heap_work();

// Once keep_heap_warm() has set the thresholds and work has run since the
// last call, gives the free memory of every heap back to the kernel and
// returns true; otherwise does nothing and returns false. For a thread that
// finds the process idle; it does not need the GIL (nor should hold it).
bool release_idle_heap();

}  // namespace vantorel::native
