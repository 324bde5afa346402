// The metrics of one auto-annotation task: the record of one interval, the
// accumulator that the task's threads feed, and the renderings that the
// uploader sends and logs.
//
// Time spans and instants are whole microseconds (an instant counts from
// 1970-01-01 00:00:00 UTC), as the interpreter's timedelta and datetime keep
// them, so that the running means round exactly as timedelta division does.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vantorel::native::task_metrics {

using Micros = std::int64_t;
using OptMicros = std::optional<Micros>;

// Mean, maximum and most recent value of one kind of sample in an interval;
// all three are absent until the first sample.
struct SpanStats {
    OptMicros avg;
    OptMicros max;
    OptMicros last;

    bool operator==(const SpanStats &other) const {
        return avg == other.avg && max == other.max && last == other.last;
    }
};

// One interval of one task. `upload_queue_size` and `end_time` are filled in
// on a snapshot only.
struct Record {
    std::int64_t frames_processed = 0;
    std::int64_t frames_dropped = 0;
    std::int64_t frames_skipped = 0;
    std::int64_t annotations_uploaded = 0;
    std::int64_t annotations_failed = 0;
    std::int64_t annotations_dropped = 0;
    std::int64_t batches_uploaded = 0;
    std::int64_t batches_failed = 0;
    std::int64_t batches_dropped = 0;
    SpanStats upload_latency;
    SpanStats stream_delay;
    std::int64_t upload_queue_size = 0;
    double current_frame_drop_chance = 0.0;
    OptMicros start_frame_time;
    OptMicros end_frame_time;
    OptMicros start_time;  // wall clock
    OptMicros end_time;    // wall clock

    bool operator==(const Record &other) const;
    bool operator!=(const Record &other) const { return !(*this == other); }
};

// `numerator / denominator` (denominator > 0) rounded to the nearest whole
// number, ties to even.
Micros divide_round_half_even(Micros numerator, std::int64_t denominator);

// Adds sample `x` to `stats`: last = x; count + 1; the first sample sets mean
// and maximum, later ones keep the larger maximum (the held one on a tie) and
// move the mean by (x - mean) / count, rounded half to even.
void add_sample(SpanStats &stats, std::int64_t &count, Micros x);

// Microseconds since the Unix epoch on the system's wall clock.
Micros wall_clock_now();

// The thread-safe accumulator of a task's current interval. Every operation
// holds one mutex for its whole body and calls nothing outside this class,
// so callers may come from any thread; nothing here allocates.
class Collector {
public:
    using Clock = Micros (*)();

    // The first interval starts now (by `clock`).
    explicit Collector(Clock clock = &wall_clock_now);

    void record_frame_processed(Micros frame_time, Micros delay);
    void record_frame_dropped(Micros frame_time);
    void record_frame_skipped(Micros frame_time, Micros delay);
    void record_annotations_uploaded(std::int64_t count, Micros latency);
    void record_annotations_failed(std::int64_t count, Micros latency);
    void record_batch_dropped(std::int64_t count);
    void update_frame_drop_chance(double frame_drop_chance);

    // Ends the interval now: returns its record with `end_time` set and
    // starts the next one at that same instant. Every counter and statistic
    // restarts; the frame-drop chance carries over.
    Record pop();

    // Copies and replacements of the state, each under the mutex.
    Record live() const { return read(interval_); }
    void set_live(const Record &record) { write(interval_, record); }
    std::int64_t stream_delay_count() const { return read(stream_delay_count_); }
    void set_stream_delay_count(std::int64_t count) { write(stream_delay_count_, count); }
    std::int64_t upload_latency_count() const { return read(upload_latency_count_); }
    void set_upload_latency_count(std::int64_t count) { write(upload_latency_count_, count); }

private:
    template <class T>
    T read(const T &field) const {
        std::lock_guard<std::mutex> hold(mu_);
        return field;
    }
    template <class T>
    void write(T &field, const T &value) {
        std::lock_guard<std::mutex> hold(mu_);
        field = value;
    }

    // Called with mu_ held.
    void update_frame_time(Micros frame_time);
    void reset_cumulative_metrics(Micros new_start_time);

    Clock clock_;  // set at construction, then only read: needs no mutex
    // Guards every member below it; each public operation holds it throughout.
    mutable std::mutex mu_;
    Record interval_;  // the record of the interval under way
    std::int64_t stream_delay_count_ = 0;
    std::int64_t upload_latency_count_ = 0;
};

// ------------------------------------------------------------- renderings

// "N/A" when absent, else the span in seconds with three decimals and "s"
// ("1.500s", "-0.500s").
std::string seconds_text(const OptMicros &span);

// The chance times 100 with two decimals and "%" ("12.50%").
std::string percent_text(double chance);

// A span as a Duration message holds it: whole seconds truncated toward zero
// and the rest in nanoseconds with the same sign.
struct DurationParts {
    std::int64_t seconds;
    std::int32_t nanos;
};
DurationParts duration_parts(Micros span);

// An instant as a Timestamp message holds it: seconds since the epoch
// (floored) and a non-negative rest in nanoseconds.
struct TimestampParts {
    std::int64_t seconds;
    std::int32_t nanos;
};
TimestampParts timestamp_parts(Micros instant);

// The span in seconds as a double, times 1000, truncated toward zero. A
// double, not an exact count: 1.001 s gives 1000.
double frame_millis(Micros span);

}  // namespace vantorel::native::task_metrics
