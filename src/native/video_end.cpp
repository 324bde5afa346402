#include "native/video_end.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vantorel::native {

namespace {

// Frame times are rounded to their container's time base (to a whole frame
// interval at the output's rate): half a step keeps a read that ends one
// frame short of the end apart from one that lacks a frame.
constexpr double kStepSlack = 0.5;

}  // namespace

bool read_to_video_end(const VideoExtent &video, const FramesRead &frames, double sample_seconds) {
    if (!(video.duration_seconds > 0.0) || !std::isfinite(video.duration_seconds) ||
        frames.count <= 0) {
        return false;
    }
    if (video.frame_count > 0 && sample_seconds <= 0.0 && frames.count >= video.frame_count) {
        return true;
    }
    double step = std::max(sample_seconds, 0.0);
    if (video.frame_count > 0) step = std::max(step, video.duration_seconds / video.frame_count);
    if (frames.count > 1) step = std::max(step, frames.last_seconds - frames.previous_seconds);
    if (!(step > 0.0)) return false;
    const double end = video.start_seconds + video.duration_seconds;
    return end - frames.last_seconds <= (1.0 + kStepSlack) * step;
}

std::string read_stop_position(const VideoExtent &video, const FramesRead &frames,
                               double container_seconds) {
    if (frames.count <= 0) return " before its first frame";
    char text[96];
    // The first frame's time may round to just before the stream's start.
    const double at = std::max(frames.last_seconds - video.start_seconds, 0.0);
    const double length = video.duration_seconds > 0.0 ? video.duration_seconds : container_seconds;
    if (length > 0.0 && std::isfinite(length)) {
        std::snprintf(text, sizeof text, " at %.2fs of %.2fs", at, length);
    } else {
        std::snprintf(text, sizeof text, " at %.2fs", at);
    }
    return text;
}

}  // namespace vantorel::native
