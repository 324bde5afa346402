#include "native/request_id.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vantorel::native {
namespace {

std::array<std::uint8_t, 16> filled_with(std::uint8_t first, std::uint8_t step) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + step * i);
    }
    return bytes;
}

// Expected values are what uuid.UUID(bytes=..., version=4).hex gives.
TEST(Uuid4Hex, MatchesTheInterpretersVersion4Form) {
    EXPECT_EQ(uuid4_hex(filled_with(0xff, 0)), "ffffffffffff4fffbfffffffffffffff");
    EXPECT_EQ(uuid4_hex(filled_with(0x00, 0)), "00000000000040008000000000000000");
    EXPECT_EQ(uuid4_hex(filled_with(0x10, 1)), "101112131415461798191a1b1c1d1e1f");
}

TEST(Uuid4Hex, RandomIdsAreWellFormedAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = random_uuid4_hex();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vantorel::native
