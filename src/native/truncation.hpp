// Size arithmetic for cutting an oversized response down to the size limit.
//
// The caller walks the response and hands each long text or binary field to
// a TruncationBudget, which decides how much of it stays and keeps a running
// estimate of the response's serialized size. The estimate starts at the
// measured size and is lowered by what each cut saves, so the response is
// serialized only once however many fields are cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::native {

// Appended to every text that was cut.
inline constexpr std::string_view kTruncationSuffix =
    "\n\n[TRUNCATED - output exceeded size limit]";

// Texts of at most this many UTF-8 bytes are never cut.
inline constexpr std::size_t kCutThresholdBytes = 1000;

// A cut text keeps at least this many characters.
inline constexpr std::size_t kMinKeptCharacters = 100;

// Cuts aim a little below the target, so that the fields that are never cut
// do not push the response back over it.
inline constexpr double kCutFactor = 0.9;

// The size a response is cut towards: the integer part of 95% of the limit.
std::int64_t truncation_target(std::int64_t max_size);

class TruncationBudget {
public:
    // `result_size` is the serialized size of the whole response, measured
    // once; `max_size` is the response size limit.
    TruncationBudget(std::int64_t result_size, std::int64_t max_size);

    std::int64_t target() const { return target_; }

    // The running estimate of the response's serialized size.
    std::int64_t current() const { return current_; }

    // True while the estimate is still above the target: more must go.
    bool over_target() const { return current_ > target_; }

    // Cuts UTF-8 `text` in proportion to how far the estimate is above the
    // target, and lowers the estimate by the bytes saved. Returns nothing
    // when the text is short enough to stay as it is. A cut keeps a number of
    // characters (never splitting one) computed from the text's byte size, so
    // a non-ASCII text keeps more bytes than the ratio suggests, and may keep
    // all its characters: the suffix is appended all the same, and the
    // estimate then grows by the suffix's size.
    std::optional<std::string> cut_text(std::string_view text);

    // Lowers the estimate by `bytes` that were removed from the response.
    void remove(std::size_t bytes);

private:
    std::int64_t target_;
    std::int64_t current_;
};

}  // namespace vantorel::native
