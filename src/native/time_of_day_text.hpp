// The text of a time of day in a task's notices: "H:MM", with ":SS" when
// seconds or nanoseconds are set, and ".nnnnnnnnn" without trailing zeros
// when nanoseconds are set ("8:30", "13:00:07", "0:05:00.25").
#pragma once

#include <cstdint>
#include <string>

namespace vantorel::native {

std::string time_of_day_text(std::int64_t hours, std::int64_t minutes, std::int64_t seconds,
                             std::int64_t nanos);

}  // namespace vantorel::native
