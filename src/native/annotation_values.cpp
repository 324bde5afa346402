/*
 * Turns raw values into what annotations store: a timedelta into whole milliseconds, and box
 * coordinates clamped into [0, 1]. clamp_box runs clamp_unit on each coordinate. It uses
 * float_repr to write each coordinate that moved, before and after, into one text. float_repr
 * rebuilds the interpreter's float text from the shortest round-trip scientific digits.
 */
#include "native/annotation_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vantorel::native {

// Example: days 1, seconds 2, microseconds 3500 gives 86,400,000 + 2,000 + 3 = 86,402,003.
std::int64_t frame_time_milliseconds(std::int64_t days, std::int32_t seconds,
                                     std::int32_t microseconds) {
    // Summed in milliseconds: the largest span in microseconds would not fit
    // 64 bits. The rest is never negative, so its division rounds down.
    return days * 86'400'000 + std::int64_t{seconds} * 1000 + microseconds / 1000;
}

double clamp_unit(double value) {
    // The test is on `value` first, so a NaN fails it and takes 1.0, which then passes `upper >
    // 0.0`; -inf passes here and fails there, giving 0.0.
    const double upper = value < 1.0 ? value : 1.0;
    return upper > 0.0 ? upper : 0.0;
}

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // The shortest round-trip digits, in scientific form: "-1.2345e-05".
    char buffer[64];
    // Scientific form with no precision yields the shortest digits that read back as the same
    // double, such as "1.25e+01" or "0e+00" for zero.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (result.ec != std::errc()) return "nan";
    const std::string scientific(buffer, result.ptr);
    const auto e = scientific.find('e');
    // The exponent text after 'e' carries its sign, and atoi reads it: "1.5e+16" gives 16, "1e-05"
    // gives -5.
    const int exponent = std::atoi(scientific.c_str() + e + 1);
    std::string mantissa = scientific.substr(0, e);
    const bool negative = mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    // digits holds the significant digits without the point: "1.2345" gives "12345", and a
    // one-digit mantissa such as "1" stays "1".
    std::string digits = mantissa.substr(0, 1);
    if (mantissa.size() > 2) digits += mantissa.substr(2);  // skip the point
    const std::string sign = negative ? "-" : "";

    // Exponent form below 1e-4 and from 1e16 on, so 0.0001 (exponent -4) stays fixed while 1e-05
    // becomes "1e-05".
    if (exponent < -4 || exponent >= 16) {
        std::string text = sign + digits.substr(0, 1);
        if (digits.size() > 1) text += "." + digits.substr(1);
        char exp_text[16];
        // At least two exponent digits with an explicit sign, as in "e-05" or "e+16"; a
        // three-digit exponent such as 308 prints in full.
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                      std::abs(exponent));
        return text + exp_text;
    }
    // Fixed form: the point sits after digit number exponent + 1.
    const int point = exponent + 1;
    std::string whole;
    std::string fraction;
    // Example: 0.00012 gives digits "12" and exponent -4, so point is -3, the fraction is "000" +
    // "12" and the text is "0.00012".
    if (point <= 0) {
        whole = "0";
        fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
        fraction = "0";
    } else {
        // Example: 12.5 gives digits "125" and point 2, split into "12" and "5".
        whole = digits.substr(0, static_cast<std::size_t>(point));
        fraction = digits.substr(static_cast<std::size_t>(point));
    }
    return sign + whole + "." + fraction;
}

ClampedBox clamp_box(const BoxCoordinates &box) {
    // Indexed by the coordinate's position, so the labels follow BoxCoordinates' order.
    static const char *const labels[] = {"top row", "left column", "bottom row", "right column"};
    ClampedBox out{box, {}};
    for (std::size_t i = 0; i < box.size(); ++i) {
        const double clamped = clamp_unit(box[i]);
        // Not a number never equals its clamped 1.0, so it is reported too.
        if (clamped != box[i]) {
            // A separator goes only between entries, so `moved` stays empty when nothing changed.
            if (!out.moved.empty()) out.moved += ", ";
            out.moved += std::string(labels[i]) + " value " + float_repr(box[i]) + " to " +
                         float_repr(clamped);
        }
        // The clamped value is stored whether or not it moved, so the returned box always lies
        // within [0, 1].
        out.coordinates[i] = clamped;
    }
    return out;
}

}  // namespace vantorel::native
