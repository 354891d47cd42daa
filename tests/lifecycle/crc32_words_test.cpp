/*
 * Compares crc32_words, at four start offsets and lengths from 0 up to the end of a 64-byte
 * buffer, with a bit-at-a-time reference, seeding it with 0xFFFFFFFF and inverting its result
 * because it returns the raw register.
 */
#include "internal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

using namespace lensunit;

namespace {

std::array<uint32_t, 256> byte_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Low bit first: for i = 0x80, seven shifts leave 1 and the eighth gives table[128] =
        // 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

// The CRC a bit at a time, as the polynomial defines it.
uint32_t crc32_bitwise(const uint8_t *bytes, std::size_t length) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        c ^= bytes[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

TEST(Crc32WordsTest, MatchesTheCrcOfEveryLengthAndAlignment) {
    const auto table = byte_table();
    const char *check = "123456789";
    // Table and bitwise reference share one polynomial constant, so only this known check value
    // would expose a wrong one.
    EXPECT_EQ(crc32_words(table.data(), 0xFFFFFFFFu, reinterpret_cast<const uint8_t *>(check),
                          std::strlen(check)) ^ 0xFFFFFFFFu,
              0xCBF43926u);
    std::vector<uint8_t> bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 151 + 7);
    for (std::size_t start = 0; start < 4; ++start) {
        for (std::size_t length = 0; start + length <= bytes.size(); ++length) {
            ASSERT_EQ(crc32_words(table.data(), 0xFFFFFFFFu, bytes.data() + start, length) ^
                          0xFFFFFFFFu,
                      crc32_bitwise(bytes.data() + start, length))
                << "start " << start << ", length " << length;
        }
    }
}

}  // namespace
