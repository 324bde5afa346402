// Whether a task read its fixed-size video to the end. ffmpeg reports a
// failed read of its input whichever stream's packets it was reading, so a
// file whose audio outlasts its video can fail after the last video frame:
// only the video stream's own end tells a cut that lost frames from one that
// lost none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::native {

// The video stream that a task reads, as the probe describes it, on the
// input's clock (which the frames' times keep). Zero where the probe said
// nothing.
struct VideoExtent {
    double start_seconds = 0.0;
    double duration_seconds = 0.0;
    std::int64_t frame_count = 0;
};

// The frames that a task read, on the same clock.
struct FramesRead {
    std::int64_t count = 0;
    double last_seconds = 0.0;      // when count > 0
    double previous_seconds = 0.0;  // when count > 1
};

// True when `frames` reached the end of `video`: every frame of the stream
// was read (its count known, and no output rate, `sample_seconds` apart,
// thinning them), or the last one lies within one frame step of the stream's
// end. A step is the longest of the stream's mean frame duration, the
// output rate's interval and the gap between the last two frames read.
// False whenever the stream's length is unknown.
bool read_to_video_end(const VideoExtent &video, const FramesRead &frames, double sample_seconds);

// Where a read of the video stopped, for its failure message: " before its
// first frame", or " at S.SSs" from the stream's start followed by
// " of L.LLs" when the stream's own length is known. Never the container's
// length: a longer audio track would make a cut look earlier than it was.
std::string read_stop_position(const VideoExtent &video, const FramesRead &frames);

// The seconds of a time written "H:MM:SS.fffffffff" (the form of a stream's
// DURATION tag, its end on the input's clock), or nothing for other text.
std::optional<double> clock_time_seconds(std::string_view text);

// Whether `key` names a stream's DURATION tag: "DURATION" itself, or
// "DURATION-" and the language of a tag written with one ("DURATION-eng"),
// in any case.
bool is_duration_tag(std::string_view key);

// Whether ffprobe's diagnostics (its standard error) say that the lengths it
// printed are not its input's: it estimated them from the bit rate, having
// found no time stamps to go by, or the server ended a reply before the
// length it had announced, so that what was measured was a cut copy (a reply
// without a length ends alike whole or cut: it tells nothing).
bool probe_lengths_unreliable(std::string_view diagnostics);

}  // namespace vantorel::native
