// When a size-or-time batcher releases a batch, and how big it is.
//
// A get() releases when at least a batch's worth of items is pending, when
// the interval since the previous release has passed (equality included), or
// when the caller forces it. A release takes at most one batch, and may be
// empty: a due or forced release with nothing pending still restarts the
// interval.
#pragma once

#include <cstddef>
#include <optional>

namespace vantorel::native {

struct BatchPolicy {
    std::size_t batch_size;       // at least 1
    double max_interval_seconds;  // zero or less: every get releases

    // The number of pending items that a get() takes, or nothing when no
    // batch is ready. `since_last_release` is in seconds.
    std::optional<std::size_t> release(std::size_t pending, double since_last_release,
                                       bool force) const;
};

}  // namespace vantorel::native
