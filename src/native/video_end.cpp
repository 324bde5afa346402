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

std::string read_stop_position(const VideoExtent &video, const FramesRead &frames) {
    if (frames.count <= 0) return " before its first frame";
    char text[96];
    // The first frame's time may round to just before the stream's start.
    const double at = std::max(frames.last_seconds - video.start_seconds, 0.0);
    const double length = video.duration_seconds;
    if (length > 0.0 && std::isfinite(length)) {
        std::snprintf(text, sizeof text, " at %.2fs of %.2fs", at, length);
    } else {
        std::snprintf(text, sizeof text, " at %.2fs", at);
    }
    return text;
}

std::optional<double> clock_time_seconds(std::string_view text) {
    // Hours, minutes, seconds: each field a run of digits, the seconds with
    // an optional fraction.
    double fields[3] = {0.0, 0.0, 0.0};
    std::size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        if (field > 0) {
            if (at >= text.size() || text[at] != ':') return std::nullopt;
            ++at;
        }
        const std::size_t begin = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fields[field] = fields[field] * 10 + (text[at] - '0');
            ++at;
        }
        if (at == begin) return std::nullopt;
    }
    if (fields[1] >= 60 || fields[2] >= 60) return std::nullopt;
    // The fraction as a whole number over a power of ten, so that a short
    // one (".5", ".003") reads exactly as the same decimal would.
    double fraction = 0.0;
    if (at < text.size() && text[at] == '.') {
        std::int64_t digits = 0;
        double scale = 1.0;
        const std::size_t begin = ++at;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            if (at - begin < 15) {  // beyond what a double keeps anyway
                digits = digits * 10 + (text[at] - '0');
                scale *= 10;
            }
        }
        if (at == begin) return std::nullopt;
        fraction = static_cast<double>(digits) / scale;
    }
    if (at != text.size()) return std::nullopt;
    return fields[0] * 3600 + fields[1] * 60 + fields[2] + fraction;
}

}  // namespace vantorel::native
