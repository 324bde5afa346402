#include "native/video_end.hpp"

#include <gtest/gtest.h>

namespace vantorel::native {
namespace {

// The frames' times as the task reads them: 25 frames/s, each rounded to the
// output's time base.
TEST(ReadToVideoEnd, TellsAStreamReadWholeFromOneCutShort) {
    const VideoExtent mp4{0.0, 4.0, 100};          // duration covers the last frame
    const VideoExtent ts{1.410911, 3.96, 0};       // to the last frame's start, no count
    const VideoExtent unknown{0.0, 0.0, 0};        // the container gave no stream length
    struct Case {
        const char *name;
        VideoExtent video;
        FramesRead frames;
        double sample_seconds;
        bool whole;
    } cases[] = {
        {"every frame", mp4, {100, 3.96, 3.92}, 0.0, true},
        {"the last frame lost", mp4, {99, 3.92, 3.88}, 0.0, false},
        {"cut half-way", mp4, {50, 1.96, 1.92}, 0.0, false},
        {"every frame, the last one long", {0.0, 6.0, 100}, {100, 3.96, 3.92}, 0.0, true},
        {"no count, every frame", ts, {100, 5.36, 5.32}, 0.0, true},
        {"no count, two frames lost", ts, {98, 5.28, 5.24}, 0.0, false},
        {"one frame every 0.3 s, to the end", mp4, {14, 3.9, 3.6}, 0.3, true},
        {"one frame every 0.3 s, the last two lost", mp4, {12, 3.3, 3.0}, 0.3, false},
        {"one frame every 5 s", mp4, {1, 0.0, 0.0}, 5.0, true},
        {"thinned to as many frames as the stream has", mp4, {100, 2.0, 1.98}, 0.02, false},
        {"no stream length", unknown, {100, 3.96, 3.92}, 0.0, false},
        {"no frame", mp4, {0, 0.0, 0.0}, 0.0, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(read_to_video_end(c.video, c.frames, c.sample_seconds), c.whole) << c.name;
    }
}

TEST(ReadStopPosition, NamesOnlyTheVideoStreamsOwnLength) {
    struct Case {
        VideoExtent video;
        FramesRead frames;
        const char *text;
    } cases[] = {
        {{0.0, 4.0, 100}, {50, 1.96, 1.92}, " at 1.96s of 4.00s"},
        // Measured from the stream's start; the first frame rounds to before it.
        {{1.410911, 3.96, 0}, {50, 3.36, 3.32}, " at 1.95s of 3.96s"},
        {{1.410911, 3.96, 0}, {1, 1.4, 0.0}, " at 0.00s of 3.96s"},
        // No stream length (a livestream, a longer audio track): only where.
        {{1.4, 0.0, 0}, {186, 8.8, 8.76}, " at 7.40s"},
        {{0.0, 4.0, 100}, {}, " before its first frame"},
    };
    for (const auto &c : cases) EXPECT_EQ(read_stop_position(c.video, c.frames), c.text);
}

TEST(ClockTimeSeconds, ReadsADurationTag) {
    struct Case {
        const char *text;
        std::optional<double> seconds;
    } cases[] = {
        {"00:00:04.003000000", 4.003},
        {"01:02:03.5", 3723.5},
        {"123:00:00", 442800.0},
        {"0:00:07", 7.0},
        {"", std::nullopt},
        {"4.003", std::nullopt},
        {"00:04.003", std::nullopt},
        {"00:60:00.0", std::nullopt},
        {"00:00:04.", std::nullopt},
        {"00:00:04.0 ", std::nullopt},
        {"-0:00:04.0", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto seconds = clock_time_seconds(c.text);
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << c.text;
        if (seconds) {
            EXPECT_DOUBLE_EQ(*seconds, *c.seconds) << c.text;
        }
    }
}

TEST(IsDurationTag, TakesTheTagWithOrWithoutALanguage) {
    for (const char *key : {"DURATION", "DURATION-eng", "duration-en-US", "Duration"}) {
        EXPECT_TRUE(is_duration_tag(key)) << key;
    }
    for (const char *key : {"", "DURATION-", "DURATIONS", "DURATION_eng", "X-DURATION", "DURA"}) {
        EXPECT_FALSE(is_duration_tag(key)) << key;
    }
}

TEST(ProbeLengthsUnreliable, TakesOnlyAComponentsOwnMessage) {
    struct Case {
        const char *diagnostics;
        bool unreliable;
    } cases[] = {
        {"", false},
        {"[ogg @ 0x5560a744dd00] Estimating duration from bitrate, this may be inaccurate\n", true},
        {"[mpegts @ 0x1] PES packet size mismatch\r\n"
         "[https @ 0x55a72f25e3c0] Stream ends prematurely at 26254, should be 65636",
         true},
        {"[mpegts @ 0x1] Packet corrupt (stream = 1, dts = 333360).\n", false},
        // A reply that announced no length ends so whole or cut.
        {"[http @ 0x1] Stream ends prematurely at 259816, should be 18446744073709551615\n",
         false},
        {"[http @ 0x1] Stream ends prematurely at 259816, should be -1\n", false},
        // A URL that ffprobe echoes says nothing of its own.
        {"http://h/Stream ends prematurely at 1: Input/output error\n", false},
        {"[x] Estimating duration from bitrate, this may be inaccurate\n", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(probe_lengths_unreliable(c.diagnostics), c.unreliable) << c.diagnostics;
    }
}

}  // namespace
}  // namespace vantorel::native
