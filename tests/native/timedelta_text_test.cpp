#include "native/timedelta_text.hpp"

#include <gtest/gtest.h>

namespace vantorel::native {
namespace {

TEST(TimedeltaText, MatchesTheInterpretersForm) {
    struct Case {
        std::int64_t days;
        std::int32_t seconds, microseconds;
        const char *text;
    } cases[] = {
        {0, 0, 0, "0:00:00"},
        {0, 3, 0, "0:00:03"},
        {0, 65, 40000, "0:01:05.040000"},
        {0, 300, 0, "0:05:00"},
        {0, 1, 500000, "0:00:01.500000"},
        {0, 0, 1, "0:00:00.000001"},
        {0, 86399, 999999, "23:59:59.999999"},
        {1, 7200, 0, "1 day, 2:00:00"},
        {2, 10804, 250000, "2 days, 3:00:04.250000"},
        {-1, 86399, 500000, "-1 day, 23:59:59.500000"},
        {-1, 86395, 0, "-1 day, 23:59:55"},
        {-2, 0, 0, "-2 days, 0:00:00"},
        {999999999, 86399, 999999, "999999999 days, 23:59:59.999999"},
        {-999999999, 0, 0, "-999999999 days, 0:00:00"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(timedelta_text(c.days, c.seconds, c.microseconds), c.text);
    }
}

}  // namespace
}  // namespace vantorel::native
