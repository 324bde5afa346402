// Reads the heads of HTTP requests from many client connections at once, so
// that a slow or idle client never holds back the one behind it.
//
// Every connection has a deadline for its whole head, counted from its
// accept; a connection that misses it, or sends a head too long for a probe,
// is closed without an answer. At most `max_connections` are held: a new
// one pushes out the oldest, which is nearest its deadline anyway. What is
// handed on is a connection whose head has arrived, so answering it never
// waits for the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::native {

// Whether `data` holds a whole request head: a request line and header lines
// up to an empty line, lines ending in "\r\n" or "\n".
bool request_head_complete(std::string_view data);

struct IntakeLimits {
    std::chrono::milliseconds deadline{2000};
    std::size_t max_connections = 128;
    std::size_t max_head_bytes = 64 * 1024;
};

// A connection whose head has arrived (or whose client has finished
// sending); the caller owns `fd` from then on.
struct ReadyRequest {
    int fd;
    std::string head;
};

class RequestIntake {
public:
    using Clock = std::chrono::steady_clock;

    // Takes over accepting on `listen_fd` (a bound, listening stream socket,
    // which it makes non-blocking); the socket stays the caller's.
    RequestIntake(int listen_fd, IntakeLimits limits);
    ~RequestIntake();
    RequestIntake(const RequestIntake &) = delete;
    RequestIntake &operator=(const RequestIntake &) = delete;

    // Waits for as long as it takes until at least one request is ready and
    // returns the ready ones, oldest first; returns none once stopped. Throws
    // std::system_error when the listening socket cannot be waited on.
    std::vector<ReadyRequest> next();

    // Ends the current and every later wait of next(); from any thread.
    void stop();

    // Connections accepted whose head has not yet arrived.
    std::size_t held() const { return connections_.size(); }

private:
    struct Connection {
        int fd;
        Clock::time_point deadline;
        std::string head;
    };
    enum class Progress { kWaiting, kReady, kDropped };

    Progress read_from(Connection &connection) const;
    void accept_new(std::vector<ReadyRequest> &ready);
    void drop_oldest();
    void drop_expired(Clock::time_point now);

    int listen_fd_;
    int wake_fd_;
    std::atomic<bool> stopped_{false};
    IntakeLimits limits_;
    std::deque<Connection> connections_;  // in accept order, so by deadline
    Clock::time_point accept_paused_until_{};
};

}  // namespace vantorel::native
