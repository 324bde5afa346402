// Real-time pacing of a livestream task: how far processing lags behind the
// video's own clock, and what to do with a packet given that lag.
//
// All times are whole microseconds (the resolution of the interpreter's time
// spans), so the arithmetic is exact. The lag is measured against a sync
// point that moves forward once per sync interval and carries the lag it had,
// so the lag accumulates across sync points.
#pragma once

#include <cstdint>
#include <optional>

namespace vantorel::native {

struct PacingLimits {
    std::int64_t sync_interval_us;  // re-sync when more clock time than this has passed
    std::int64_t skip_us;           // skip packets lagging more than this
    std::int64_t stop_us;           // stop the task when lagging more than this
};

enum class PacingVerdict { kProcess, kSkip, kStop };

class FramePacer {
public:
    explicit FramePacer(PacingLimits limits) : limits_(limits) {}

    // One packet that passed the drop test: `packet_time_us` is the monotonic
    // clock when it was demuxed, `frame_time_us` its position in the video.
    // Updates the lag and the sync point and says what to do.
    PacingVerdict pace(std::int64_t packet_time_us, std::int64_t frame_time_us);

    // The lag after the last pace() (zero before the first).
    std::int64_t delay_us() const { return delay_us_; }

private:
    struct SyncPoint {
        std::int64_t packet_time_us;
        std::int64_t frame_time_us;
        std::int64_t delay_us;
    };

    PacingLimits limits_;
    // A sync point taken at clock reading zero counts as unset, as a reading
    // of zero cannot be told from "never synced".
    std::optional<SyncPoint> sync_;
    std::int64_t delay_us_ = 0;
};

// The exact rational `pts * num / den` in seconds, as the nearest double, or
// nothing when the operands are too large to be exact in a double (the caller
// then computes it another way). `den` must not be 0.
std::optional<double> frame_seconds(std::int64_t pts, std::int64_t num, std::int64_t den);

}  // namespace vantorel::native
