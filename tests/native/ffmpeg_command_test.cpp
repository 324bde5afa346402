/*
 * Tests three helpers: building the ffmpeg argument list from FfmpegArgs, picking the read-failure
 * message for one input out of an ffmpeg stderr line, and writing a time of day that shows seconds
 * and nanoseconds only when they are set.
 */
#include "native/ffmpeg_command.hpp"
#include "native/time_of_day_text.hpp"

#include <gtest/gtest.h>

namespace vantorel::native {
namespace {

using Words = std::vector<std::string>;

// The first two lists go before -i and the third after the input URL. Then come -map 0:<stream>,
// -copyts, mjpeg in nut, and pipe:1. A nonzero last field adds -r 1000/<n> before pipe:1, so 40
// gives 25 frames per second, and 0 leaves -r out.
TEST(FfmpegCommand, PlacesEachArgumentList) {
    struct Case {
        FfmpegArgs args;
        Words command;
    } cases[] = {
        {{{"-loglevel", "warning"}, {}, {"-write_index", "0"}, "in.mp4", 0, 0},
         {"ffmpeg", "-loglevel", "warning", "-i", "in.mp4", "-write_index", "0", "-map", "0:0",
          "-copyts", "-codec", "mjpeg", "-f", "nut", "pipe:1"}},
        {{{}, {"-rtsp_transport", "tcp"}, {}, "rtsp://h/s", 2, 40},
         {"ffmpeg", "-rtsp_transport", "tcp", "-i", "rtsp://h/s", "-map", "0:2", "-copyts",
          "-codec", "mjpeg", "-f", "nut", "-r", "1000/40", "pipe:1"}},
    };
    for (const auto &c : cases) EXPECT_EQ(ffmpeg_command(c.args), c.command);
}

// A message counts only when the line starts with this exact URL and ": ", or when it is a
// demuxing error. The trailing \n or \r is removed. Corrupt packet or frame notices, the same URL
// without its query, an empty message and lines from other sources all give nullopt.
TEST(FfmpegInputError, TakesOnlyAFailedReadOfTheInput) {
    const std::string url = "http://u:p@h/v.mp4?t=1";
    struct Case {
        std::string line;
        std::optional<std::string> message;
    } cases[] = {
        {url + ": Input/output error\n", "Input/output error"},
        {url + ": Connection reset by peer\r", "Connection reset by peer"},
        {"[in#0/mov,mp4 @ 0x5f] Error during demuxing: I/O error\n", "I/O error"},
        // One damaged packet or frame: ffmpeg reads on.
        {url + ": corrupt input packet in stream 0\n", std::nullopt},
        {url + ": corrupt decoded frame in stream 0\n", std::nullopt},
        // Another input's, or no message at all.
        {"http://u:p@h/v.mp4: Input/output error\n", std::nullopt},
        {url + ": \n", std::nullopt},
        {"[http @ 0x5f] Stream ends prematurely at 305024, should be 762562\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(ffmpeg_input_error(c.line, url), c.message) << c.line;
}

// Hours are not padded, while minutes and seconds are two digits. Seconds appear when seconds or
// nanoseconds are nonzero. Nanoseconds become a fraction with trailing zeros trimmed, so 250000000
// is written as .25.
TEST(TimeOfDayText, ShowsSecondsAndNanosOnlyWhenSet) {
    struct Case {
        int h, m, s, ns;
        const char *text;
    } cases[] = {
        {8, 30, 0, 0, "8:30"},
        {13, 0, 7, 0, "13:00:07"},
        {0, 5, 0, 250000000, "0:05:00.25"},
        {23, 59, 59, 1, "23:59:59.000000001"},
        {0, 0, 0, 0, "0:00"},
    };
    for (const auto &c : cases) EXPECT_EQ(time_of_day_text(c.h, c.m, c.s, c.ns), c.text);
}

}  // namespace
}  // namespace vantorel::native
