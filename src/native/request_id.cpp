/*
 * Turns 16 bytes into a version-4 UUID written as 32 lower-case hex digits, and draws those bytes
 * from getrandom, retrying after interrupts and short reads.
 */
#include "native/request_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace vantorel::native {

std::string uuid4_hex(std::array<std::uint8_t, 16> bytes) {
    // Byte 6's high nibble becomes 4, so the thirteenth hex digit is always 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return text;
}

std::string random_uuid4_hex() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than asked for, so each pass resumes at `filled` until
        // all 16 are set.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    return uuid4_hex(bytes);
}

}  // namespace vantorel::native
