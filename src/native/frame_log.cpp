/*
 * Formats the frame log's warnings and tests closeness as the interpreter's math.isclose does.
 * fixed writes numbers with a set count of decimals, and both warnings use it.
 */
#include "native/frame_log.hpp"

#include <cmath>
#include <cstdio>

namespace vantorel::native::frame_log {

bool is_close(double a, double b, double rel_tol, double abs_tol) {
    // Tested first, so two equal infinities are close even though their difference would be NaN.
    if (a == b) return true;
    if (std::isinf(a) || std::isinf(b)) return false;
    const double diff = std::fabs(b - a);
    // Example: a 0.30 and b 0.305 with abs_tol 0.01 give a difference of 0.005, which counts as
    // close. A NaN fails all three comparisons.
    return diff <= std::fabs(rel_tol * b) || diff <= std::fabs(rel_tol * a) || diff <= abs_tol;
}

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "nan";  // the C library may write "-nan"
    // The first call only measures the text. The second call writes it, with one more byte allowed
    // for the terminator that std::string keeps past its size.
    const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string text(static_cast<size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.*f", decimals, value);
    return text;
}

std::string dropped_warning(std::int64_t dropped, std::int64_t total, double chance) {
    return "dropped " + std::to_string(dropped) + " out of " + std::to_string(total) +
           " packets due to frame drop chance of " + fixed(chance * 100, 2) + "%";
}

std::string skipped_warning(std::int64_t skipped, std::int64_t total, double delay_seconds) {
    return "skipped " + std::to_string(skipped) + " out of " + std::to_string(total) +
           " packets due to excessive delay of " + fixed(delay_seconds, 3) + "s";
}

}  // namespace vantorel::native::frame_log
