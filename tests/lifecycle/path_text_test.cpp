#include "internal.h"
#include "lifecycle/path_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace lensunit;

namespace {

TEST(PathTextTest, NumbersReadAsPrintfWouldWriteThem) {
    for (long value : {0L, 7L, -1L, 2147483647L, -2147483648L, LONG_MAX, LONG_MIN}) {
        EXPECT_EQ(std::string(DecimalText(value).text()), std::to_string(value));
    }
}

TEST(PathTextTest, PiecesAreJoinedOnlyWhenTheyFitWithTheirNul) {
    char out[kPathCapacity];
    ASSERT_TRUE(join_path(out, {"/root", "/eeprom-", DecimalText(-3).text(), ".dat"}));
    EXPECT_STREQ(out, "/root/eeprom--3.dat");
    ASSERT_TRUE(join_path(out, {}));
    EXPECT_STREQ(out, "");

    std::string longest(kPathCapacity - 2, 'a');
    EXPECT_TRUE(join_path(out, {longest.c_str(), "b"}));
    EXPECT_EQ(std::string(out), longest + "b");
    EXPECT_FALSE(join_path(out, {longest.c_str(), "bc"}));
    EXPECT_FALSE(join_path(out, {longest.c_str(), "b", "c"}));
}

}  // namespace
