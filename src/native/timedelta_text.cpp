#include "native/timedelta_text.hpp"

#include <cinttypes>
#include <cstdio>

namespace vantorel::native {

std::string timedelta_text(std::int64_t days, std::int32_t seconds, std::int32_t microseconds) {
    const int hours = seconds / 3600;
    const int minutes = seconds / 60 % 60;
    const int secs = seconds % 60;
    char buffer[64];
    int n = 0;
    if (days != 0) {
        const char *unit = (days == 1 || days == -1) ? "day" : "days";
        n = std::snprintf(buffer, sizeof buffer, "%" PRId64 " %s, ", days, unit);
    }
    if (microseconds != 0) {
        std::snprintf(buffer + n, sizeof buffer - n, "%d:%02d:%02d.%06d", hours, minutes, secs,
                      static_cast<int>(microseconds));
    } else {
        std::snprintf(buffer + n, sizeof buffer - n, "%d:%02d:%02d", hours, minutes, secs);
    }
    return buffer;
}

}  // namespace vantorel::native
