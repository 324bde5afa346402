#include "native/line_relay.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace vantorel::native {

LineMasker::LineMasker(Mask mask, std::size_t max_line)
    : mask_(std::move(mask)), max_line_(max_line > 0 ? max_line : 1) {}

std::string LineMasker::feed(std::string_view chunk) {
    std::string out;
    for (const char c : chunk) {
        const bool line_end = c == '\n' || c == '\r';
        if (dropping_) {
            if (line_end) {
                out += c;
                dropping_ = false;
            }
            continue;
        }
        pending_ += c;
        if (line_end) {
            out += mask_(pending_);
            pending_.clear();
        } else if (pending_.size() >= max_line_) {
            out += cut();
        }
    }
    return out;
}

// The last word before the cut may be the head of a secret (a URL's user
// information, a token) whose rest lies past it: only whole words are shown.
std::string LineMasker::cut() {
    std::string out;
    const std::size_t blank = pending_.find_last_of(" \t");
    if (blank != std::string::npos) out = mask_(std::string_view(pending_).substr(0, blank + 1));
    out += kLineCutMark;
    pending_.clear();
    dropping_ = true;
    return out;
}

std::string LineMasker::finish() {
    dropping_ = false;
    if (pending_.empty()) return {};
    std::string out = mask_(pending_);
    pending_.clear();
    return out;
}

namespace {

// Waits until `fd` is ready for `events` or `stop` is set; false on stop.
bool wait_ready(int fd, short events, const std::atomic<bool> &stop,
                std::chrono::milliseconds slice) {
    while (!stop.load()) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the read or write reports it
    }
    return false;
}

// Writes `text` whole unless the output fails or `stop` is set. Pieces of
// at most PIPE_BUF bytes after a ready poll never block on a pipe.
void write_all(int fd, std::string_view text, const std::atomic<bool> &stop,
               std::chrono::milliseconds slice) {
    while (!text.empty()) {
        if (!wait_ready(fd, POLLOUT, stop, slice)) return;
        const std::size_t piece = text.size() < PIPE_BUF ? text.size() : PIPE_BUF;
        const ssize_t written = ::write(fd, text.data(), piece);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;  // nowhere to write: the text is dropped
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void relay_lines(int in_fd, int out_fd, LineMasker &masker, const std::atomic<bool> &stop,
                 std::chrono::milliseconds slice) {
    char buffer[4096];
    while (wait_ready(in_fd, POLLIN, stop, slice)) {
        const ssize_t got = ::read(in_fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        write_all(out_fd, masker.feed(std::string_view(buffer, static_cast<std::size_t>(got))),
                  stop, slice);
    }
    write_all(out_fd, masker.finish(), stop, slice);
}

}  // namespace vantorel::native
