#include "native/truncation.hpp"

#include <algorithm>
#include <cmath>

namespace vantorel::native {

namespace {

// Every byte but a UTF-8 continuation byte (10xxxxxx) starts a character.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// The byte offset at which the first `count` characters of `text` end.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!starts_character(text[i])) continue;
        if (seen == count) return i;
        ++seen;
    }
    return text.size();
}

}  // namespace

std::int64_t truncation_target(std::int64_t max_size) {
    return static_cast<std::int64_t>(static_cast<double>(max_size) * 0.95);
}

TruncationBudget::TruncationBudget(std::int64_t result_size, std::int64_t max_size)
    : target_(truncation_target(max_size)), current_(result_size) {}

std::optional<std::string> TruncationBudget::cut_text(std::string_view text) {
    const std::size_t size = text.size();
    if (size <= kCutThresholdBytes) return std::nullopt;
    const double ratio = static_cast<double>(target_) / static_cast<double>(current_);
    // Multiplied in this order and truncated toward zero; kept in floating
    // point until it is known to fit a character count.
    const double wanted =
        std::max(static_cast<double>(kMinKeptCharacters),
                 std::trunc(static_cast<double>(size) * ratio * kCutFactor));
    const std::size_t keep = wanted < static_cast<double>(size)
                                 ? prefix_bytes(text, static_cast<std::size_t>(wanted))
                                 : size;  // a text has no more characters than bytes
    std::string cut;
    cut.reserve(keep + kTruncationSuffix.size());
    cut.append(text.substr(0, keep)).append(kTruncationSuffix);
    current_ -= static_cast<std::int64_t>(size) - static_cast<std::int64_t>(cut.size());
    return cut;
}

void TruncationBudget::remove(std::size_t bytes) { current_ -= static_cast<std::int64_t>(bytes); }

}  // namespace vantorel::native
