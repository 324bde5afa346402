/*
 * Tracks how far processing lags behind the video clock and turns that lag into a verdict per
 * packet. pace() measures the lag from the last sync point, which keeps its own lag, and moves
 * that point on after each sync interval. The stop limit is checked before the skip limit.
 * frame_seconds converts a timestamp into seconds exactly when the operands allow it.
 */
#include "native/frame_pacing.hpp"

#include <cstdlib>

namespace vantorel::native {

PacingVerdict FramePacer::pace(std::int64_t packet_time_us, std::int64_t frame_time_us) {
    const bool synced = sync_ && sync_->packet_time_us != 0;
    std::int64_t process_duration_us = 0;
    if (synced) {
        process_duration_us = packet_time_us - sync_->packet_time_us;
        const std::int64_t frame_duration_us = frame_time_us - sync_->frame_time_us;
        // Example: a sync point at clock 1,000,000 and frame 0 with lag 0, and a packet at clock
        // 1,500,000 and frame 400,000. The lag becomes 500,000 - 400,000 + 0 = 100,000.
        delay_us_ = (process_duration_us - frame_duration_us) + sync_->delay_us;
    }
    // Before the first sync, delay_us_ is still 0, so the first sync point carries no lag.
    if (!synced || process_duration_us > limits_.sync_interval_us) {
        sync_ = SyncPoint{packet_time_us, frame_time_us, delay_us_};
    }
    if (delay_us_ > limits_.stop_us) return PacingVerdict::kStop;
    if (delay_us_ > limits_.skip_us) return PacingVerdict::kSkip;
    return PacingVerdict::kProcess;
}

std::optional<double> frame_seconds(std::int64_t pts, std::int64_t num, std::int64_t den) {
    // Integers up to 2^53 are exact in a double, and one IEEE division of
    // exact operands is correctly rounded.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    // Bounding each operand first keeps the product within 2^106, which __int128 holds without
    // overflow.
    if (std::llabs(num) > kExact || std::llabs(den) > kExact || std::llabs(pts) > kExact) {
        return std::nullopt;
    }
    __int128 product = static_cast<__int128>(pts) * num;
    if (product > kExact || product < -kExact) return std::nullopt;
    // The product is within 2^53 here, so both the narrowing and the conversion to double are
    // exact.
    return static_cast<double>(static_cast<std::int64_t>(product)) / static_cast<double>(den);
}

}  // namespace vantorel::native
