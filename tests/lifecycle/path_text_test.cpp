// SPDX-License-Identifier: MIT
#include "internal.h"
#include "lifecycle/storage/path_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

using namespace lensunit;

namespace {

// Checks the decimal conversion against std::to_string, at its edges and in a sweep, and join_path
// at the exact size of its buffer.
TEST(PathTextTest, NumbersReadAsPrintfWouldWriteThem) {
    for (int value : {0, 7, -1, 9, 10, -10, 99, 100, 123456789, INT_MAX, INT_MIN}) {
        EXPECT_EQ(std::string(DecimalText(value).text()), std::to_string(value));
    }
    // The digits come from a multiplication standing in for division by 10.
    for (int64_t value = INT_MIN; value <= INT_MAX; value += 999983) {
        // The 64-bit counter can step past INT_MAX without overflow; the stride gives about 4295
        // values over the whole int range.
        auto v = static_cast<int>(value);
        ASSERT_EQ(std::string(DecimalText(v).text()), std::to_string(v));
    }
}

TEST(PathTextTest, PiecesAreJoinedOnlyWhenTheyFitWithTheirNul) {
    char out[kPathCapacity];
    ASSERT_TRUE(join_path(out, {"/root", "/eeprom-", DecimalText(-3).text(), ".dat"}));
    EXPECT_STREQ(out, "/root/eeprom--3.dat");
    ASSERT_TRUE(join_path(out, {}));
    EXPECT_STREQ(out, "");

    // With "b" this makes kPathCapacity - 1 characters, and the NUL takes the last byte. One more
    // character must fail, whether it comes in the same piece or in a third.
    std::string longest(kPathCapacity - 2, 'a');
    EXPECT_TRUE(join_path(out, {longest.c_str(), "b"}));
    EXPECT_EQ(std::string(out), longest + "b");
    EXPECT_FALSE(join_path(out, {longest.c_str(), "bc"}));
    EXPECT_FALSE(join_path(out, {longest.c_str(), "b", "c"}));
}

}  // namespace
