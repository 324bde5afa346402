#include "native/request_intake.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vantorel::native {

namespace {

// Accepts per round of the wait, so that a burst of new connections cannot
// push out one accepted in the same round before it has been read.
std::size_t accepts_per_round(const IntakeLimits &limits) {
    return std::max<std::size_t>(1, limits.max_connections / 2);
}

// While the process is out of descriptors, the listening socket stays
// readable; it is left alone for this long instead of being polled in a loop.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

bool request_head_complete(std::string_view data) {
    // An empty request line ends the request; the framework reads nothing more.
    if (data.rfind("\n", 0) == 0 || data.rfind("\r\n", 0) == 0) return true;
    return data.find("\n\n") != std::string_view::npos ||
           data.find("\n\r\n") != std::string_view::npos;
}

RequestIntake::RequestIntake(int listen_fd, IntakeLimits limits)
    : listen_fd_(listen_fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), limits_(limits) {
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "wake-up event");
    int flags = fcntl(listen_fd_, F_GETFL);
    if (flags < 0 || fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        int error = errno;
        close(wake_fd_);
        throw std::system_error(error, std::generic_category(), "listening socket");
    }
}

RequestIntake::~RequestIntake() {
    for (const auto &connection : connections_) close(connection.fd);
    close(wake_fd_);
}

void RequestIntake::stop() {
    stopped_ = true;
    eventfd_write(wake_fd_, 1);
}

RequestIntake::Progress RequestIntake::read_from(Connection &connection) const {
    char buffer[4096];
    for (;;) {
        std::size_t room = limits_.max_head_bytes - connection.head.size();
        ssize_t n = recv(connection.fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
        if (n > 0) {
            connection.head.append(buffer, static_cast<std::size_t>(n));
            if (request_head_complete(connection.head)) return Progress::kReady;
            // No probe sends a head this long.
            if (connection.head.size() >= limits_.max_head_bytes) return Progress::kDropped;
            continue;
        }
        if (n == 0) {
            // The client has sent all it will: what came is answered as it is.
            return connection.head.empty() ? Progress::kDropped : Progress::kReady;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::kWaiting;
        return Progress::kDropped;
    }
}

void RequestIntake::drop_oldest() {
    close(connections_.front().fd);
    connections_.pop_front();
}

void RequestIntake::drop_expired(Clock::time_point now) {
    while (!connections_.empty() && connections_.front().deadline <= now) drop_oldest();
}

void RequestIntake::accept_new(std::vector<ReadyRequest> &ready) {
    for (std::size_t i = 0; i < accepts_per_round(limits_); ++i) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (!connections_.empty()) {
                    drop_oldest();
                    continue;
                }
                accept_paused_until_ = Clock::now() + kAcceptPause;
            }
            return;  // EAGAIN: no more waiting connections; anything else: next round
        }
        Connection connection{fd, Clock::now() + limits_.deadline, {}};
        // A probe sends its request at once: it is often here already, and
        // then pushes out no one.
        switch (read_from(connection)) {
            case Progress::kReady:
                ready.push_back({fd, std::move(connection.head)});
                break;
            case Progress::kDropped:
                close(fd);
                break;
            case Progress::kWaiting:
                if (connections_.size() >= limits_.max_connections) drop_oldest();
                connections_.push_back(std::move(connection));
                break;
        }
    }
}

std::vector<ReadyRequest> RequestIntake::next() {
    std::vector<ReadyRequest> ready;
    std::vector<pollfd> polled;
    for (;;) {
        if (stopped_) return ready;
        auto now = Clock::now();
        drop_expired(now);
        const bool accepting = now >= accept_paused_until_;
        polled.clear();
        polled.push_back({wake_fd_, POLLIN, 0});
        if (accepting) polled.push_back({listen_fd_, POLLIN, 0});
        for (const auto &connection : connections_) polled.push_back({connection.fd, POLLIN, 0});

        auto wake = Clock::time_point::max();
        if (!connections_.empty()) wake = connections_.front().deadline;
        if (!accepting) wake = std::min(wake, accept_paused_until_);
        int timeout_ms = -1;
        if (wake != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        if (poll(polled.data(), polled.size(), timeout_ms) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "waiting for probe clients");
        }

        if (stopped_) return ready;
        const std::size_t first = accepting ? 2 : 1;
        std::deque<Connection> waiting;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            Connection &connection = connections_[i];
            Progress progress = Progress::kWaiting;
            if (polled[first + i].revents != 0) progress = read_from(connection);
            if (progress == Progress::kReady) {
                ready.push_back({connection.fd, std::move(connection.head)});
            } else if (progress == Progress::kDropped) {
                close(connection.fd);
            } else {
                waiting.push_back(std::move(connection));
            }
        }
        connections_ = std::move(waiting);
        if (accepting && polled[1].revents != 0) accept_new(ready);
        if (!ready.empty()) return ready;
    }
}

}  // namespace vantorel::native
