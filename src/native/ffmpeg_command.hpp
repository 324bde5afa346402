// The command line of a task's ffmpeg child: the chosen video stream of the
// input, re-encoded as one JPEG per frame in a NUT stream on standard output;
// and the child's report, on its standard error, of a failed read of that input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::native {

struct FfmpegArgs {
    std::vector<std::string> global_args;  // right after the program name
    std::vector<std::string> input_args;   // before "-i" and the URL
    std::vector<std::string> output_args;  // right after the URL
    std::string url;
    std::int64_t stream_index = 0;
    std::int64_t sample_ms = 0;  // 0: no output rate imposed
};

std::vector<std::string> ffmpeg_command(const FfmpegArgs &args);

// The message of `line` (one line of ffmpeg's standard error, with or
// without its end) when it reports that reading the input `url` failed:
// "URL: MESSAGE", as ffmpeg reports an error of its input, or "... Error
// during demuxing: MESSAGE", as later versions of it do. ffmpeg ends its
// output normally after such a failure. Its note of one damaged packet or
// frame ("URL: corrupt ..."), after which it reads on, is not one.
std::optional<std::string> ffmpeg_input_error(std::string_view line, std::string_view url);

}  // namespace vantorel::native
