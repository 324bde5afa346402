// The command line of a task's ffmpeg child: the chosen video stream of the
// input, re-encoded as one JPEG per frame in a NUT stream on standard output.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace vantorel::native
