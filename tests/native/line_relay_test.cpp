#include "native/line_relay.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

using vantorel::native::LineMasker;
using vantorel::native::relay_lines;

namespace {

// Brackets what the mask saw as one line.
std::string bracket(std::string_view line) { return "<" + std::string(line) + ">"; }

struct Chunks {
    std::vector<std::string> chunks;
    std::size_t max_line;
    std::string expected;  // fed and finished
};

void PrintTo(const Chunks &c, std::ostream *os) {
    for (const auto &chunk : c.chunks) *os << '"' << chunk << "\" ";
}

class Lines : public ::testing::TestWithParam<Chunks> {};

TEST_P(Lines, EachLineIsMaskedWhole) {
    LineMasker masker(bracket, GetParam().max_line);
    std::string out;
    for (const auto &chunk : GetParam().chunks) out += masker.feed(chunk);
    out += masker.finish();
    EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Lines,
    ::testing::Values(
        // A line split across reads waits for its end.
        Chunks{{"http://u:p@h/x?to", "ken=1: 404\nnext"}, 1024, "<http://u:p@h/x?token=1: 404\n><next>"},
        // A progress line rewritten in place ends at '\r'.
        Chunks{{"frame=1\rframe=2\r\n"}, 1024, "<frame=1\r><frame=2\r><\n>"},
        // A stream without line ends is passed on in bounded pieces.
        Chunks{{"abcdefg"}, 3, "<abc><def><g>"},
        Chunks{{"", "done\n"}, 1024, "<done\n>"}));

struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    void close_write() {
        ::close(write_end);
        write_end = -1;
    }
    std::string drain() {
        std::string out;
        char buffer[256];
        ssize_t got;
        while ((got = ::read(read_end, buffer, sizeof buffer)) > 0) out.append(buffer, got);
        return out;
    }
};

TEST(RelayLines, PassesEveryLineOnUntilTheEndOfTheInput) {
    Pipe in, out;
    const std::string text = "one\ntwo\nthree";
    ASSERT_EQ(::write(in.write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    in.close_write();
    LineMasker masker(bracket, 1024);
    std::atomic<bool> stop{false};
    relay_lines(in.read_end, out.write_end, masker, stop, std::chrono::milliseconds(10));
    out.close_write();
    EXPECT_EQ(out.drain(), "<one\n><two\n><three>");
}

TEST(RelayLines, EndsOnStopWhileTheInputStaysOpen) {
    Pipe in, out;
    LineMasker masker(bracket, 1024);
    std::atomic<bool> stop{true};
    relay_lines(in.read_end, out.write_end, masker, stop, std::chrono::milliseconds(10));
    out.close_write();
    EXPECT_EQ(out.drain(), "");
}

}  // namespace
