#include "native/task_metrics.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace vantorel::native::task_metrics {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

std::string format(const char *pattern, double value) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, pattern, value);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof buffer) {
        return std::string(buffer, static_cast<std::size_t>(length));
    }
    // Only a value near the double's limits needs more room.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern, value);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// n / d (d > 0) rounded to nearest, ties to even, as timedelta division
// rounds; wide enough for the difference of any two 64-bit spans.
__int128 round_half_even(__int128 n, __int128 d) {
    __int128 quotient = n / d;   // truncated toward zero
    __int128 remainder = n % d;  // with the sign of n
    const __int128 twice = (remainder < 0 ? -remainder : remainder) * 2;
    if (twice > d || (twice == d && quotient % 2 != 0)) quotient += n < 0 ? -1 : 1;
    return quotient;
}

}  // namespace

bool Record::operator==(const Record &o) const {
    return frames_processed == o.frames_processed && frames_dropped == o.frames_dropped &&
           frames_skipped == o.frames_skipped && annotations_uploaded == o.annotations_uploaded &&
           annotations_failed == o.annotations_failed &&
           annotations_dropped == o.annotations_dropped &&
           batches_uploaded == o.batches_uploaded && batches_failed == o.batches_failed &&
           batches_dropped == o.batches_dropped && upload_latency == o.upload_latency &&
           stream_delay == o.stream_delay && upload_queue_size == o.upload_queue_size &&
           current_frame_drop_chance == o.current_frame_drop_chance &&
           start_frame_time == o.start_frame_time && end_frame_time == o.end_frame_time &&
           start_time == o.start_time && end_time == o.end_time;
}

Micros divide_round_half_even(Micros numerator, std::int64_t denominator) {
    return static_cast<Micros>(round_half_even(numerator, denominator));
}

void add_sample(SpanStats &stats, std::int64_t &count, Micros x) {
    stats.last = x;
    count += 1;
    if (!stats.max) {
        stats.max = x;
        stats.avg = x;
        return;
    }
    if (x > *stats.max) stats.max = x;
    // The difference of two spans may not fit in 64 bits, its share does:
    // the new mean lies between the old mean and x.
    const __int128 difference = static_cast<__int128>(x) - *stats.avg;
    stats.avg = static_cast<Micros>(*stats.avg + round_half_even(difference, count));
}

Micros wall_clock_now() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- Collector

Collector::Collector(Clock clock) : clock_(clock) { interval_.start_time = clock_(); }

void Collector::record_frame_processed(Micros frame_time, Micros delay) {
    std::lock_guard<std::mutex> hold(mu_);
    interval_.frames_processed += 1;
    update_frame_time(frame_time);
    add_sample(interval_.stream_delay, stream_delay_count_, delay);
}

void Collector::record_frame_dropped(Micros frame_time) {
    std::lock_guard<std::mutex> hold(mu_);
    interval_.frames_dropped += 1;
    update_frame_time(frame_time);
}

void Collector::record_frame_skipped(Micros frame_time, Micros delay) {
    std::lock_guard<std::mutex> hold(mu_);
    interval_.frames_skipped += 1;
    update_frame_time(frame_time);
    add_sample(interval_.stream_delay, stream_delay_count_, delay);
}

void Collector::record_annotations_uploaded(std::int64_t count, Micros latency) {
    std::lock_guard<std::mutex> hold(mu_);
    interval_.annotations_uploaded += count;
    interval_.batches_uploaded += 1;
    add_sample(interval_.upload_latency, upload_latency_count_, latency);
}

void Collector::record_annotations_failed(std::int64_t count, Micros latency) {
    std::lock_guard<std::mutex> hold(mu_);
    interval_.annotations_failed += count;
    interval_.batches_failed += 1;
    add_sample(interval_.upload_latency, upload_latency_count_, latency);
}

void Collector::record_batch_dropped(std::int64_t count) {
    std::lock_guard<std::mutex> hold(mu_);
    interval_.annotations_dropped += count;
    interval_.batches_dropped += 1;
}

void Collector::update_frame_drop_chance(double frame_drop_chance) {
    std::lock_guard<std::mutex> hold(mu_);
    interval_.current_frame_drop_chance = frame_drop_chance;
}

Record Collector::pop() {
    std::lock_guard<std::mutex> hold(mu_);
    const Micros now = clock_();
    Record snapshot = interval_;
    reset_cumulative_metrics(now);
    snapshot.end_time = now;
    return snapshot;
}

// The first frame of the interval and the latest one, in arrival order: not
// the smallest and the largest.
void Collector::update_frame_time(Micros frame_time) {
    if (!interval_.start_frame_time) interval_.start_frame_time = frame_time;
    interval_.end_frame_time = frame_time;
}

void Collector::reset_cumulative_metrics(Micros new_start_time) {
    const double chance = interval_.current_frame_drop_chance;
    interval_ = Record{};
    interval_.current_frame_drop_chance = chance;
    upload_latency_count_ = 0;
    stream_delay_count_ = 0;
    interval_.start_time = new_start_time;
}

// ---------------------------------------------------------------- renderings

std::string seconds_text(const OptMicros &span) {
    if (!span) return "N/A";
    return format("%.3fs", static_cast<double>(*span) / static_cast<double>(kMicrosPerSecond));
}

std::string percent_text(double chance) { return format("%.2f%%", chance * 100.0); }

DurationParts duration_parts(Micros span) {
    // C++ division truncates toward zero and the remainder keeps the sign.
    return {span / kMicrosPerSecond, static_cast<std::int32_t>(span % kMicrosPerSecond * 1000)};
}

TimestampParts timestamp_parts(Micros instant) {
    std::int64_t seconds = instant / kMicrosPerSecond;
    std::int64_t rest = instant % kMicrosPerSecond;
    if (rest < 0) {
        seconds -= 1;
        rest += kMicrosPerSecond;
    }
    return {seconds, static_cast<std::int32_t>(rest * 1000)};
}

double frame_millis(Micros span) {
    return std::trunc(static_cast<double>(span) / static_cast<double>(kMicrosPerSecond) * 1000.0);
}

}  // namespace vantorel::native::task_metrics
