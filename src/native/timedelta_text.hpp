// The standard text form of a time span, as the interpreter writes a
// timedelta: "H:MM:SS" with ".ffffff" only when there are microseconds, and
// "D day(s), " before it when the day count is not zero. A negative span has
// a negative day count and a non-negative rest ("-1 day, 23:59:55").
#pragma once

#include <cstdint>
#include <string>

namespace vantorel::native {

// `seconds` in [0, 86400) and `microseconds` in [0, 1000000), as a timedelta
// keeps them.
std::string timedelta_text(std::int64_t days, std::int32_t seconds, std::int32_t microseconds);

}  // namespace vantorel::native
