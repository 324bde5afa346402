#include "native/line_relay.hpp"

#include "native/credential_mask.hpp"
#include "native/url_redact.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

using vantorel::native::LineMasker;
using vantorel::native::mask_credentials;
using vantorel::native::relay_lines;
using vantorel::native::UrlRedactor;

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
        // A line over the bound shows its whole words before the cut, and
        // nothing of the rest; the next line is whole again.
        Chunks{{"ab cdefg hi\nnext\n"}, 5, "<ab >[line cut]\n<next\n>"},
        Chunks{{"abcdefg"}, 3, "[line cut]"},
        Chunks{{"", "done\n"}, 1024, "<done\n>"}));

// The mask of ffmpeg's standard error: the task's own URL scrubbed, then
// every credential that the text shows.
LineMasker::Mask stderr_mask(const std::string &url) {
    return [redactor = UrlRedactor(url)](std::string_view line) {
        return mask_credentials(redactor.scrub(line));
    };
}

const std::string kTaskUrl = "http://u5er:p4ssW0rd@h/v.mp4?t0ken=t0kV4l";

TEST(StderrLines, AMessageAtFfmpegsCapIsMaskedWhole) {
    // A message cut at ffmpeg's cap loses its line end, so the next one runs
    // on: the URL after it crosses 64 KiB.
    const std::string line =
        std::string(65515, 'x') + "Opening '" + kTaskUrl + "' for reading\n";
    LineMasker masker(stderr_mask(kTaskUrl));
    EXPECT_EQ(masker.feed(line) + masker.finish(),
              std::string(65515, 'x') + "Opening 'http://***@h/v.mp4?***' for reading\n");
}

struct Cut {
    std::string line;
    std::string at;  // the cut falls 3 bytes into its first occurrence
    std::string expected;
};

void PrintTo(const Cut &c, std::ostream *os) { *os << "cut in " << c.at; }

class CutLines : public ::testing::TestWithParam<Cut> {};

TEST_P(CutLines, ASecretAcrossTheCutShowsNoPartOfItself) {
    const Cut &c = GetParam();
    LineMasker masker(stderr_mask(kTaskUrl), c.line.find(c.at) + 3);
    EXPECT_EQ(masker.feed(c.line + "next\n") + masker.finish(), c.expected + "\nnext\n");
}

const std::string kTwoUrls = "GET " + kTaskUrl +
                             " failed, redirect to rtsp://adm1n:Zx8Zx8@cam/live?sig=Q7q7 refused\n";
const std::string kTwoUrlsHead = "GET http://***@h/v.mp4?*** failed, redirect to [line cut]";

INSTANTIATE_TEST_SUITE_P(
    Secrets, CutLines,
    ::testing::Values(
        Cut{"Opening '" + kTaskUrl + "' for reading\n", "p4ss", "Opening [line cut]"},
        Cut{"Opening '" + kTaskUrl + "' for reading\n", "t0kV4l", "Opening [line cut]"},
        Cut{kTwoUrls, "adm1n", kTwoUrlsHead},
        Cut{kTwoUrls, "Zx8Zx8", kTwoUrlsHead},
        Cut{kTwoUrls, "Q7q7", kTwoUrlsHead},
        // A value with blanks in it is masked up to the cut.
        Cut{"login with password: Pw9 Pw9 Pw9 refused\n", "9 Pw9 refused",
            "login with password: ***[line cut]"},
        Cut{"header Bearer Tk3Tk3Tk3 rejected\n", "Tk3Tk3", "header Bearer [line cut]"}));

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
