#include "native/time_of_day_text.hpp"

#include <cstdio>

namespace vantorel::native {

std::string time_of_day_text(std::int64_t hours, std::int64_t minutes, std::int64_t seconds,
                             std::int64_t nanos) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes));
    std::string text = buffer;
    if (seconds != 0 || nanos != 0) {
        std::snprintf(buffer, sizeof buffer, ":%02lld", static_cast<long long>(seconds));
        text += buffer;
    }
    if (nanos != 0) {
        std::snprintf(buffer, sizeof buffer, "%09lld", static_cast<long long>(nanos));
        std::string fraction = buffer;
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text;
}

}  // namespace vantorel::native
