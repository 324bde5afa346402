/*
 * Builds ffmpeg's argument list in the order the tool reads it: global options, input options, the
 * input, output options, then a fixed output. It also picks from one line of its standard error
 * the message of a failed read of that input.
 */
#include "native/ffmpeg_command.hpp"

namespace vantorel::native {

std::vector<std::string> ffmpeg_command(const FfmpegArgs &args) {
    std::vector<std::string> command{"ffmpeg"};
    command.insert(command.end(), args.global_args.begin(), args.global_args.end());
    command.insert(command.end(), args.input_args.begin(), args.input_args.end());
    // Input options must come before "-i", as ffmpeg applies them to the input that follows.
    command.push_back("-i");
    command.push_back(args.url);
    command.insert(command.end(), args.output_args.begin(), args.output_args.end());
    command.push_back("-map");
    command.push_back("0:" + std::to_string(args.stream_index));
    for (const char *word : {"-copyts", "-codec", "mjpeg", "-f", "nut"}) command.push_back(word);
    if (args.sample_ms != 0) {
        command.push_back("-r");
        // Written as a fraction of frames per second. Example: sample_ms 250 gives "-r 1000/250",
        // four frames a second.
        command.push_back("1000/" + std::to_string(args.sample_ms));
    }
    command.push_back("pipe:1");
    return command;
}

std::optional<std::string> ffmpeg_input_error(std::string_view line, std::string_view url) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string_view message;
    constexpr std::string_view kDemuxing = "Error during demuxing: ";
    // The line must start with the exact URL followed by ": " and hold at least one more
    // character. A line made of the prefix alone yields no message.
    if (!url.empty() && line.size() > url.size() + 2 && line.substr(0, url.size()) == url &&
        line.substr(url.size(), 2) == ": ") {
        message = line.substr(url.size() + 2);
        if (message.substr(0, 8) == "corrupt ") return std::nullopt;
    } else if (const auto at = line.find(kDemuxing); at != std::string_view::npos) {
        message = line.substr(at + kDemuxing.size());
    }
    if (message.empty()) return std::nullopt;
    return std::string(message);
}

}  // namespace vantorel::native
