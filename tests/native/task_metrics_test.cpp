#include "native/task_metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace vantorel::native::task_metrics {
namespace {

constexpr Micros kSecond = 1'000'000;

TEST(TaskMetrics, DivisionRoundsHalfToEven) {
    struct Case {
        Micros n;
        std::int64_t d;
        Micros expected;
    } cases[] = {
        {1, 2, 0},   {3, 2, 2},    {5, 2, 2},   {-1, 2, 0}, {-3, 2, -2}, {7, 3, 2},
        {8, 3, 3},   {-8, 3, -3},  {10, 4, 2},  {14, 4, 4}, {0, 5, 0},   {1'000'000, 3, 333'333},
        {2, 3, 1},   {-2, 3, -1},  {std::numeric_limits<Micros>::max(), 1,
                                    std::numeric_limits<Micros>::max()},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(divide_round_half_even(c.n, c.d), c.expected) << c.n << " / " << c.d;
    }
}

TEST(TaskMetrics, RunningMeanMaximumAndLast) {
    struct Case {
        std::vector<Micros> samples;
        Micros mean;
        Micros max;
    } cases[] = {
        {{kSecond}, kSecond, kSecond},
        {{kSecond, 2 * kSecond}, 1'500'000, 2 * kSecond},
        {{kSecond, 2 * kSecond, 2 * kSecond}, 1'666'667, 2 * kSecond},
        {{1, 2}, 1, 2},  // the half-microsecond step rounds to even
        {{1, 4}, 3, 4},  // 1 + 1.5 -> 1 + 2
        {{3, 0, 0}, 1, 3},
        {{-kSecond, -3 * kSecond}, -2 * kSecond, -kSecond},
        {{0, 0}, 0, 0},
        // Extremes whose difference does not fit in 64 bits.
        {{std::numeric_limits<Micros>::min(), std::numeric_limits<Micros>::max()}, 0,
         std::numeric_limits<Micros>::max()},
    };
    for (const auto &c : cases) {
        SpanStats stats;
        std::int64_t count = 0;
        for (Micros x : c.samples) add_sample(stats, count, x);
        EXPECT_EQ(count, static_cast<std::int64_t>(c.samples.size()));
        EXPECT_EQ(stats.avg, c.mean);
        EXPECT_EQ(stats.max, c.max);
        EXPECT_EQ(stats.last, c.samples.back());
    }
}

// A clock that the test moves by hand.
std::atomic<Micros> fake_now{0};
Micros fake_clock() { return fake_now.load(); }

TEST(TaskMetrics, CollectorCountsAndStatistics) {
    fake_now = 100;
    Collector c(&fake_clock);
    EXPECT_EQ(c.live().start_time, 100);

    c.record_frame_processed(10 * kSecond, kSecond);
    c.record_frame_skipped(12 * kSecond, 2 * kSecond);
    c.record_frame_dropped(11 * kSecond);
    c.record_annotations_uploaded(4, 300);
    c.record_annotations_failed(3, 100);
    c.record_batch_dropped(5);
    c.update_frame_drop_chance(0.25);
    EXPECT_EQ(c.stream_delay_count(), 2);
    EXPECT_EQ(c.upload_latency_count(), 2);

    fake_now = 200;
    const Record r = c.pop();
    EXPECT_EQ(r.frames_processed, 1);
    EXPECT_EQ(r.frames_skipped, 1);
    EXPECT_EQ(r.frames_dropped, 1);
    EXPECT_EQ(r.start_frame_time, 10 * kSecond);
    EXPECT_EQ(r.end_frame_time, 11 * kSecond);  // the latest, not the largest
    EXPECT_EQ(r.stream_delay.avg, 1'500'000);
    EXPECT_EQ(r.stream_delay.max, 2 * kSecond);
    EXPECT_EQ(r.stream_delay.last, 2 * kSecond);
    EXPECT_EQ(r.annotations_uploaded, 4);
    EXPECT_EQ(r.annotations_failed, 3);
    EXPECT_EQ(r.annotations_dropped, 5);
    EXPECT_EQ(r.batches_uploaded, 1);
    EXPECT_EQ(r.batches_failed, 1);
    EXPECT_EQ(r.batches_dropped, 1);
    EXPECT_EQ(r.upload_latency.avg, 200);
    EXPECT_EQ(r.upload_latency.max, 300);
    EXPECT_EQ(r.upload_latency.last, 100);
    EXPECT_EQ(r.current_frame_drop_chance, 0.25);
    EXPECT_EQ(r.start_time, 100);
    EXPECT_EQ(r.end_time, 200);
    EXPECT_EQ(r.upload_queue_size, 0);

    // The next interval starts where this one ended, empty but for the chance.
    Record expected;
    expected.start_time = 200;
    expected.current_frame_drop_chance = 0.25;
    EXPECT_EQ(c.live(), expected);
    EXPECT_EQ(c.stream_delay_count(), 0);
    EXPECT_EQ(c.upload_latency_count(), 0);

    fake_now = 300;
    const Record second = c.pop();
    expected.end_time = 300;
    EXPECT_EQ(second, expected);
}

TEST(TaskMetrics, OnlyDroppedFramesLeaveTheDelayAbsent) {
    Collector c(&fake_clock);
    c.record_frame_dropped(3 * kSecond);
    c.record_frame_dropped(4 * kSecond);
    const Record r = c.pop();
    EXPECT_EQ(r.frames_dropped, 2);
    EXPECT_EQ(r.start_frame_time, 3 * kSecond);
    EXPECT_EQ(r.end_frame_time, 4 * kSecond);
    EXPECT_EQ(r.stream_delay, SpanStats{});
    EXPECT_EQ(r.upload_latency, SpanStats{});
}

// Every operation lands whole in exactly one interval, whichever thread
// pops while the others record.
TEST(TaskMetrics, ConcurrentRecordsAgainstPopsLoseNothing) {
    Collector c;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    std::atomic<int> running{kThreads};
    std::vector<Record> snapshots;
    std::thread popper([&] {
        while (running.load() > 0) snapshots.push_back(c.pop());
        snapshots.push_back(c.pop());
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                c.record_frame_processed(i, 1);
                c.record_annotations_uploaded(2, 5);
            }
            running.fetch_sub(1);
        });
    }
    for (auto &w : workers) w.join();
    popper.join();
    std::int64_t frames = 0, annotations = 0, batches = 0;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const Record &r = snapshots[i];
        frames += r.frames_processed;
        annotations += r.annotations_uploaded;
        batches += r.batches_uploaded;
        EXPECT_EQ(r.annotations_uploaded, 2 * r.batches_uploaded);
        EXPECT_EQ(r.stream_delay.avg.has_value(), r.frames_processed > 0);
        if (i > 0) {
            EXPECT_EQ(r.start_time, snapshots[i - 1].end_time);
        }
    }
    EXPECT_EQ(frames, kThreads * kPerThread);
    EXPECT_EQ(batches, kThreads * kPerThread);
    EXPECT_EQ(annotations, 2 * kThreads * kPerThread);
}

TEST(TaskMetrics, SecondsAndPercentTexts) {
    struct Case {
        OptMicros span;
        const char *text;
    } spans[] = {
        {std::nullopt, "N/A"}, {1'500'000, "1.500s"}, {250'000, "0.250s"}, {0, "0.000s"},
        {-500'000, "-0.500s"}, {1'666'667, "1.667s"}, {2'010'000, "2.010s"},
    };
    for (const auto &c : spans) EXPECT_EQ(seconds_text(c.span), c.text);

    struct Chance {
        double chance;
        const char *text;
    } chances[] = {{0.0, "0.00%"}, {0.125, "12.50%"}, {0.9, "90.00%"}, {1.0, "100.00%"}};
    for (const auto &c : chances) EXPECT_EQ(percent_text(c.chance), c.text);
}

TEST(TaskMetrics, WireForms) {
    struct DurationCase {
        Micros span;
        std::int64_t seconds;
        std::int32_t nanos;
    } durations[] = {
        {1'500'000, 1, 500'000'000}, {-1'500'000, -1, -500'000'000}, {0, 0, 0},
        {-1, 0, -1000},               {2 * kSecond, 2, 0},
    };
    for (const auto &c : durations) {
        const DurationParts p = duration_parts(c.span);
        EXPECT_EQ(p.seconds, c.seconds) << c.span;
        EXPECT_EQ(p.nanos, c.nanos) << c.span;
    }

    struct TimestampCase {
        Micros instant;
        std::int64_t seconds;
        std::int32_t nanos;
    } instants[] = {
        {1'700'000'000'123'456, 1'700'000'000, 123'456'000}, {0, 0, 0}, {-1, -1, 999'999'000},
    };
    for (const auto &c : instants) {
        const TimestampParts p = timestamp_parts(c.instant);
        EXPECT_EQ(p.seconds, c.seconds) << c.instant;
        EXPECT_EQ(p.nanos, c.nanos) << c.instant;
    }

    EXPECT_EQ(frame_millis(1'001'000), 1000.0);  // 1.001 * 1000 = 1000.9999999999999
    EXPECT_EQ(frame_millis(1'500'000), 1500.0);
    EXPECT_EQ(frame_millis(2'500'000), 2500.0);
    EXPECT_EQ(frame_millis(0), 0.0);
    EXPECT_EQ(frame_millis(-1'500'000), -1500.0);
}

}  // namespace
}  // namespace vantorel::native::task_metrics
