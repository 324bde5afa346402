#include "native/heap_thresholds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <pthread.h>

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
    // Looks at a released heap so far (a release is one), and whether a
    // thread that did work for an item before the last of them has ended
    // since.
    std::uint64_t looks = 0;
    bool seen_thread_ended = false;
    // A block in each heap that the runner's threads use, through which a
    // release reaches that heap's arena after its threads have ended. Freed
    // only when another anchor shares its heap: the heap of an anchor stays
    // mapped, as the first heap of every arena does anyway.
    std::vector<void *> anchors;
};

// Never destroyed: poll threads may still end their work during the exit.
HeapState *&state_slot() {
    static HeapState *state = new HeapState();
    return state;
}

HeapState &heap_state() { return *state_slot(); }

#if defined(__GLIBC__)

thread_local bool arena_noted = false;
thread_local bool item_thread = false;  // noted by note_heap_item_thread()

// Made on a thread's first note_heap_item_thread(): its destructor runs as
// the thread ends, once the thread's own code and its frees are done.
struct ItemThread {
    std::uint64_t first_look = 0;  // the looks made before the thread did work
    ~ItemThread() {
        if (!item_thread) return;  // a forked child's thread that did its work in the parent
        HeapState &state = heap_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (first_look < state.looks) state.seen_thread_ended = true;
    }
};
thread_local ItemThread noted_item_thread;

// glibc trims a thread arena's top only on a free in that arena of at least
// this size (its fastbin consolidation threshold).
constexpr std::size_t kTrimmingFree = 64 << 10;
constexpr std::size_t kAnchorSize = 32;

// The 64 MiB-aligned stretch of address space that holds `block`. glibc
// places each heap of a thread arena alone in such a stretch (aligned to its
// size), so two blocks in one stretch are in one heap.
std::uintptr_t heap_stretch(const void *block) {
    return reinterpret_cast<std::uintptr_t>(block) >> 26;
}

// Trims the top of the arena that holds `anchor`, from whichever thread
// calls: realloc works in the block's own arena, and shrinking the grown
// block frees the rest there, which is the free that makes glibc trim.
// The anchor may move within its arena.
void trim_through(void *&anchor) {
    void *grown = std::realloc(anchor, 2 * kTrimmingFree);
    if (grown == nullptr) return;
    void *shrunk = std::realloc(grown, kAnchorSize);
    anchor = shrunk != nullptr ? shrunk : grown;
}

// Whether one of `anchors` lies in the heap that holds `block`.
bool shares_a_heap(const std::vector<void *> &anchors, const void *block) {
    return std::any_of(anchors.begin(), anchors.end(),
                       [&](const void *other) { return heap_stretch(other) == heap_stretch(block); });
}

// Trims every anchored arena, the arenas of threads that have ended too
// (glibc never trims those: no free is made there any more). The trims run
// outside the state's mutex, so that a thread noting its arena or beginning
// work never waits for them.
void trim_anchored_arenas(HeapState &state) {
    std::vector<void *> anchors;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        anchors = state.anchors;
    }
    for (void *&anchor : anchors) trim_through(anchor);
    std::lock_guard<std::mutex> lock(state.mutex);
    // Anchors noted meanwhile follow the ones trimmed here.
    std::copy(anchors.begin(), anchors.end(), state.anchors.begin());
    // Anchors that now share a heap are in one arena: one of them is enough.
    std::vector<void *> kept;
    for (void *anchor : state.anchors) {
        if (shares_a_heap(kept, anchor)) {
            std::free(anchor);
        } else {
            kept.push_back(anchor);
        }
    }
    state.anchors = std::move(kept);
}

bool set_thresholds(bool working) {
    return mallopt(M_TOP_PAD, working ? kWorkTopPad : kDefaultTopPad) == 1 &&
           mallopt(M_TRIM_THRESHOLD, working ? kWorkTrimThreshold : kIdleTrimThreshold) == 1;
}

// Sets the thresholds for what the runner does now: working unless the heap
// was released and no work has begun since. Under `trimming`, so that a
// release's trims and a start of work that meets them leave the thresholds
// of the later of the two.
void set_current_thresholds(HeapState &state) {
    bool working = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        working = !state.released;
    }
    set_thresholds(working);
}

// glibc gives back the free top of a thread arena only on a free made in that
// arena that leaves more than the trim threshold there, so a release lowers
// the threshold for its trims. Only for them: left under the mmap threshold,
// it would make every other thread's free of a large buffer give its pages
// back, and its next allocation fault them in again (tens of times glibc's
// cost for buffers of a few MiB). The trims keep kReleaseTopPad at each
// top.
template <class Trims>
void with_release_threshold(HeapState &state, Trims trims) {
    std::lock_guard<std::mutex> lock(state.trimming);
    mallopt(M_TRIM_THRESHOLD, kReleaseTrimThreshold);
    mallopt(M_TOP_PAD, kReleaseTopPad);
    trims();
    set_current_thresholds(state);
}

// Only the forking thread lives on in a child: a release that another thread
// was making would leave the threshold lowered there for good, and a lock it
// held, held. The child starts afresh, with the work thresholds and nothing
// in flight; the parent's anchors are left behind (their threads did not
// follow, and their list may be half changed). glibc has made malloc usable
// in the child before this runs.
void start_afresh_in_child() {
    HeapState *&slot = state_slot();
    const bool kept_warm = slot->kept_warm;
    slot = new HeapState();
    slot->kept_warm = kept_warm;
    arena_noted = false;
    item_thread = false;
    if (kept_warm) set_thresholds(true);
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
    // Both thresholds are set: setting either one turns off glibc's
    // adjustment of the other.
    const bool set = mallopt(M_MMAP_THRESHOLD, kWarmMmapThreshold) == 1 &&
                     set_thresholds(!state.released);
    state.kept_warm = set;
    static const bool child_starts_afresh =
        pthread_atfork(nullptr, nullptr, &start_afresh_in_child) == 0;
    (void)child_starts_afresh;
    return set;
#else
    return false;
#endif
}

void note_heap_arena() {
#if defined(__GLIBC__)
    if (arena_noted) return;
    arena_noted = true;
    void *anchor = std::malloc(kAnchorSize);
    if (anchor == nullptr) return;
    HeapState &state = heap_state();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!shares_a_heap(state.anchors, anchor)) {
            state.anchors.push_back(anchor);
            return;
        }
    }
    std::free(anchor);
#endif
}

void note_heap_item_thread() {
#if defined(__GLIBC__)
    note_heap_arena();
    if (item_thread) return;
    item_thread = true;
    HeapState &state = heap_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    noted_item_thread.first_look = state.looks;
#endif
}

void begin_heap_work() {
    note_heap_item_thread();
    HeapState &state = heap_state();
    [[maybe_unused]] bool resumes = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.in_flight;
        state.last_work = Clock::now();
        resumes = state.released && state.kept_warm;
        state.released = false;
    }
#if defined(__GLIBC__)
    // The first work after a release: mallopt takes the main arena's lock,
    // so only here, not for every item.
    if (resumes) {
        std::lock_guard<std::mutex> lock(state.trimming);
        set_current_thresholds(state);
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
    bool give_back = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.kept_warm) return false;
        const bool release = state.worked && state.in_flight == 0 &&
                             Clock::now() - state.last_work >= quiet;
        if (release) {
            state.released = true;
            state.worked = false;
        }
        if (state.released) {
            // gRPC's per-call threads end a moment after their item, and
            // free the buffers of the requests they sent as they end: once
            // a thread that did work for an item, seen at a look, has ended,
            // give back again. Any other thread that ends is no reason (a
            // host's, or that of a call that carried no item, as every idle
            // poll's does): the trim would take the pages of the host's next
            // buffers, for work the runner did not do.
            give_back = release || state.seen_thread_ended;
            state.seen_thread_ended = false;
            ++state.looks;
        }
    }
    if (!give_back) return false;
    // The free chunks inside every heap, and the main heap's top (which
    // malloc_trim gives back whatever the threshold); then the tops of the
    // runner's arenas, which only a free made in each arena trims.
    malloc_trim(kReleaseTopPad);
    with_release_threshold(state, [&] { trim_anchored_arenas(state); });
    return true;
#else
    (void)quiet;
    return false;
#endif
}

std::optional<Clock::duration> idle_release_due_in(Clock::duration quiet) {
#if defined(__GLIBC__)
    HeapState &state = heap_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.kept_warm) return std::nullopt;
    if (state.released && state.seen_thread_ended) return Clock::duration::zero();
    if (!state.worked || state.in_flight != 0) return std::nullopt;
    return std::max(quiet - (Clock::now() - state.last_work), Clock::duration::zero());
#else
    (void)quiet;
    return std::nullopt;
#endif
}

}  // namespace vantorel::native
