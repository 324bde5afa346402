#include "native/request_intake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

using vantorel::native::IntakeLimits;
using vantorel::native::ReadyRequest;
using vantorel::native::RequestIntake;
using vantorel::native::request_head_complete;

namespace {

TEST(RequestHead, CompleteAtTheFirstEmptyLine) {
    EXPECT_TRUE(request_head_complete("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(request_head_complete("GET / HTTP/1.0\n\n"));
    EXPECT_TRUE(request_head_complete("GET / HTTP/1.0\r\n\r\nbody"));
    EXPECT_TRUE(request_head_complete("\r\n"));  // an empty request line
    EXPECT_FALSE(request_head_complete(""));
    EXPECT_FALSE(request_head_complete("GET / HTTP/1.1\r\nHost: a\r\n"));
    EXPECT_FALSE(request_head_complete("GET / HTTP/1.1\r\n\r"));
}

class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 16), 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = address.sin_port;
    }
    void TearDown() override {
        for (int fd : clients_) close(fd);
        close(listener_);
    }

    int connect_client(const std::string &sent = "") {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = port_;
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        if (!sent.empty()) {
            EXPECT_EQ(send(fd, sent.data(), sent.size(), 0), ssize_t(sent.size()));
        }
        clients_.push_back(fd);
        return fd;
    }

    // Whether the server closed the client's connection within `limit`.
    static bool closed_within(int fd, std::chrono::milliseconds limit) {
        pollfd polled{fd, POLLIN, 0};
        if (poll(&polled, 1, static_cast<int>(limit.count())) != 1) return false;
        char byte;
        return recv(fd, &byte, 1, 0) <= 0;
    }

    static void close_all(const std::vector<ReadyRequest> &ready) {
        for (const auto &request : ready) close(request.fd);
    }

    int listener_ = -1;
    in_port_t port_ = 0;
    std::vector<int> clients_;
};

TEST_F(Intake, HandsOnHeadsThatHaveArrived) {
    RequestIntake intake(listener_, IntakeLimits{});
    connect_client("GET /a HTTP/1.1\r\n");  // not yet complete
    connect_client("GET /b HTTP/1.1\r\n\r\n");
    auto ready = intake.next();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].head, "GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(intake.held(), 1u);
    close_all(ready);
}

TEST_F(Intake, SilentClientIsDroppedAtItsDeadline) {
    RequestIntake intake(listener_, IntakeLimits{std::chrono::milliseconds(100), 8, 1024});
    auto serving = std::async(std::launch::async, [&] { return intake.next(); });
    int silent = connect_client("GET /a HTTP/1.1\r\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_within(silent, std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    connect_client("GET /b HTTP/1.1\r\n\r\n");  // ends the wait
    close_all(serving.get());
}

TEST_F(Intake, NewConnectionsPushOutTheOldestAndLongHeadsAreRefused) {
    RequestIntake intake(listener_, IntakeLimits{std::chrono::seconds(30), 2, 16});
    auto serving = std::async(std::launch::async, [&] { return intake.next(); });
    int oldest = connect_client();
    int too_long = connect_client("GET /a-path-longer-than-sixteen HTTP/1.1\r\n");
    EXPECT_TRUE(closed_within(too_long, std::chrono::seconds(5)));
    connect_client();
    connect_client();
    EXPECT_TRUE(closed_within(oldest, std::chrono::seconds(5)));
    connect_client("GET /b\r\n\r\n");
    auto ready = serving.get();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].head, "GET /b\r\n\r\n");
    close_all(ready);
}

}  // namespace
