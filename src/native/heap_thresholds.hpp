// The heap thresholds of glibc's allocator for a process that serves large
// outputs: the heap stays warm, and its free memory is given back once the
// process is idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vantorel::native {

// Largest buffer that keep_heap_warm() keeps in the heap (32 MiB is the
// highest mmap threshold that glibc accepts on 64-bit systems).
inline constexpr int kWarmMmapThreshold = 32 << 20;
// The free memory at the top of a heap above which the heap gives memory
// back once the runner is idle: at least the 64 MiB that a thread arena's
// heap can hold, so that no free shrinks a heap that the next allocation
// faults in again, and twice the mmap threshold, as glibc's own adjustment
// keeps it; lowered to glibc's default only while an idle release makes its
// trims.
inline constexpr int kIdleTrimThreshold = 64 << 20;
inline constexpr int kReleaseTrimThreshold = 128 << 10;
// The free memory that a release leaves resident at the top of each heap: a
// thread's next buffers of a MiB or two (a new thread's too, in the arena an
// ended one left) find their pages there instead of faulting them in again,
// as without a release. Once released and until work begins again, the pad
// is glibc's default.
inline constexpr int kReleaseTopPad = 2 << 20;
inline constexpr int kDefaultTopPad = 128 << 10;
// The pad while the runner works. glibc unmaps a thread arena's extra heap
// as soon as it is wholly free, unless the heap before it lacks room for the
// pad; with glibc's 128 KiB that is nearly always, and the next item's large
// buffers fault a new heap in page by page. With the largest buffer a heap
// holds as the pad, an extra heap stays (resident, until an idle release)
// only where the heap before it has no room for such a buffer. A whole
// heap's worth (64 MiB) kept every extra heap: bursts of large outputs ran
// a few percent faster, holding a quarter more memory while they ran. The
// rest of the pad is only address space: no page of it is touched.
inline constexpr int kWorkTopPad = kWarmMmapThreshold;
// While the runner works: the pad and three of the largest buffers a heap
// holds. One poll thread serves on the main thread, whose heap frees an
// item's output and its post together with the last item's post once sent;
// at 64 MiB those frees trimmed the main heap by 48 MiB every few dozen
// items of 16 MB, and the next item faulted it in again. Thread arenas never
// reach either threshold: their heaps hold 64 MiB.
inline constexpr int kWorkTrimThreshold = kWorkTopPad + 3 * kWarmMmapThreshold;
// How long no work may have been in flight before the process counts as idle.
inline constexpr std::chrono::seconds kQuietBeforeRelease{2};

// True when `glibc_tunables` (the value of GLIBC_TUNABLES, "name=value"
// pairs separated by ':') sets one of the tunables that fix the mmap and trim
// thresholds or turn off their self-adjustment.
bool tunables_fix_heap_thresholds(std::string_view glibc_tunables);

// Sets glibc's mmap and trim thresholds and top pad to kWarmMmapThreshold,
// kWorkTrimThreshold and kWorkTopPad (kIdleTrimThreshold and glibc's pad
// once an idle release has run) unless the environment shows that the
// user set them (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_,
// MALLOC_TOP_PAD_, MALLOC_MMAP_MAX_ or their GLIBC_TUNABLES). Returns whether
// it set them; it does nothing where the C library is not glibc.
bool keep_heap_warm();

// Keeps a small block in the calling thread's arena, once per thread, so
// that a release can trim that arena from another thread, after this one has
// ended too. For the runner's own threads (those that run work items, read
// the platform's responses or send the runner's requests): the release
// reaches no other thread's arena top. The thread's end is no reason to
// release again.
void note_heap_arena();

// For a thread that has done work for an item (gRPC's thread that sends an
// item's posts): notes its arena as note_heap_arena() does, and once it
// ends, having been alive at a release or a look after one, the next look
// gives back again (it frees what it holds of that work as it ends).
void note_heap_item_thread();

// A work item starts and ends on the calling thread, which begin notes as
// note_heap_item_thread() does. Every begin is matched by one end; safe from
// any thread.
void begin_heap_work();
void end_heap_work();

// For a thread that finds no work. Once keep_heap_warm() has set the
// thresholds, work has run since the last release, none is in flight and
// none has been for `quiet`, gives the free memory of the process's heaps
// back to the kernel: the free chunks inside every heap and the top of the
// main heap and of every noted arena, but kReleaseTopPad at each top. It
// gives back again, without new work, once a thread noted by
// note_heap_item_thread() and alive at a look since the last release has
// ended; the end of any other thread is no reason. Makes no arena and no
// thread; once it returns, the top pad is
// glibc's default and the trim threshold kIdleTrimThreshold until the next
// begin_heap_work() sets the work ones again (a host's threads beside an
// idle runner keep glibc's own behaviour).
// Returns whether it gave memory back. Does not need the GIL (nor should
// hold it).
bool release_idle_heap(std::chrono::steady_clock::duration quiet = kQuietBeforeRelease);

// How long until release_idle_heap(quiet) would give memory back: zero when
// it would now, nullopt when no wait brings that about (work in flight, none
// since the last release, thresholds that are not the runner's). A thread
// that waits for work waits no longer than this before it calls
// release_idle_heap(), so that the release comes `quiet` after the last item
// however long the platform lets its idle polls last.
std::optional<std::chrono::steady_clock::duration> idle_release_due_in(
    std::chrono::steady_clock::duration quiet = kQuietBeforeRelease);

}  // namespace vantorel::native
