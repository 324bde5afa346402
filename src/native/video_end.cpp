#include "native/video_end.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace vantorel::native {

namespace {

// Frame times are rounded to their container's time base (to a whole frame
// interval at the output's rate): half a step keeps a read that ends one
// frame short of the end apart from one that lacks a frame.
constexpr double kStepSlack = 0.5;

// ffprobe's messages that disown its lengths (see probe_lengths_unreliable).
constexpr std::string_view kEstimatedFromBitrate =
    "Estimating duration from bitrate, this may be inaccurate";
constexpr std::string_view kEndedPrematurely = "Stream ends prematurely at ";
constexpr std::string_view kAnnounced = ", should be ";
// What ffmpeg names as the length of a reply that announced none: such a
// reply ends this way whether it was cut or whole.
constexpr std::string_view kNoLength = "18446744073709551615";

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// The message of one line of ffprobe's log: the text after the "[name @
// 0x...] " that names the component that wrote it, or nothing for a line
// without one (a URL that ffprobe echoes cannot pose as a component's
// message).
std::optional<std::string_view> component_message(std::string_view line) {
    if (!starts_with(line, "[")) return std::nullopt;
    const auto at = line.find(" @ 0x");
    if (at == std::string_view::npos) return std::nullopt;
    const auto end = line.find("] ", at);
    if (end == std::string_view::npos) return std::nullopt;
    return line.substr(end + 2);
}

// "Stream ends prematurely at N, should be L", for a reply whose server
// announced its length L and ended it before.
bool ended_before_announced_length(std::string_view message) {
    if (!starts_with(message, kEndedPrematurely)) return false;
    const auto at = message.find(kAnnounced);
    if (at == std::string_view::npos) return false;
    const std::string_view length = message.substr(at + kAnnounced.size());
    return !length.empty() && length != kNoLength &&
           std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

bool is_duration_tag(std::string_view key) {
    constexpr std::string_view kName = "DURATION";
    if (!equal_ignoring_case(key.substr(0, kName.size()), kName)) return false;
    return key.size() == kName.size() || (key.size() > kName.size() + 1 && key[kName.size()] == '-');
}

bool probe_lengths_unreliable(std::string_view diagnostics) {
    while (!diagnostics.empty()) {
        const auto end = diagnostics.find_first_of("\r\n");
        const std::string_view line = diagnostics.substr(0, end);
        diagnostics.remove_prefix(end == std::string_view::npos ? diagnostics.size() : end + 1);
        const auto message = component_message(line);
        if (message && (*message == kEstimatedFromBitrate || ended_before_announced_length(*message))) {
            return true;
        }
    }
    return false;
}

}  // namespace vantorel::native
