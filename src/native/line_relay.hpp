// Passing a child's diagnostic output on, line by line, through a mask.
//
// A media tool echoes its input URL (user, password, query token and all) in
// its messages. Its standard error is therefore a pipe that the parent reads;
// each line is masked as a whole and written on to the parent's own standard
// error. The reading never stops while the child lives, so the child never
// waits on a full pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantorel::native {

// Longest line masked whole unless a caller chooses otherwise: well above
// the 65,535 bytes at which ffmpeg cuts one message, with room for a few such
// messages run together on one line (a cut message loses its line end).
inline constexpr std::size_t kMaxMaskedLine = 1024 * 1024;

// What stands in for the part of a line that was cut off.
inline constexpr std::string_view kLineCutMark = "[line cut]";

// Cuts a byte stream into lines and masks each one whole. '\n' and '\r'
// (a progress line rewritten in place) both end a line and are kept.
class LineMasker {
public:
    using Mask = std::function<std::string(std::string_view)>;

    // A line longer than `max_line` bytes is cut there, so that a stream
    // without line ends holds no more: the head up to its last blank is
    // masked and passed on, followed by kLineCutMark, and the rest of the
    // line is dropped up to its end. A secret that straddles the cut thus
    // shows no part of itself: masked apart, neither half would be known.
    explicit LineMasker(Mask mask, std::size_t max_line = kMaxMaskedLine);

    // The complete lines that `chunk` finishes, masked; the rest waits.
    std::string feed(std::string_view chunk);

    // What waits (a last line without its end), masked; empty when nothing.
    std::string finish();

private:
    std::string cut();

    Mask mask_;
    std::size_t max_line_;
    std::string pending_;
    bool dropping_ = false;  // in the rest of a cut line
};

// Reads `in_fd` until its end (or a read error) and writes every line,
// masked, to `out_fd`. Returns early once `stop` is set, checked at least
// every `slice` while waiting to read or to write. A write that fails (the
// parent's standard error closed) drops the text and the reading goes on.
// Blocking: call it without any lock held.
void relay_lines(int in_fd, int out_fd, LineMasker &masker, const std::atomic<bool> &stop,
                 std::chrono::milliseconds slice);

}  // namespace vantorel::native
