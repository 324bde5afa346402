/*
 * Decides whether a get() releases a batch, and of what size. A release is due when the pending
 * count reaches batch_size, when the interval has run out, or when it is forced. It takes at most
 * batch_size items, and takes 0 when nothing is pending.
 */
#include "native/batcher.hpp"

#include <algorithm>

namespace vantorel::native {

std::optional<std::size_t> BatchPolicy::release(std::size_t pending, double since_last_release,
                                                bool force) const {
    const bool batch_full = pending >= batch_size;
    const bool time_exceeded = since_last_release >= max_interval_seconds;
    if (!batch_full && !time_exceeded && !force) return std::nullopt;
    return std::min(pending, batch_size);
}

}  // namespace vantorel::native
