// SPDX-License-Identifier: MIT
#include "lifecycle/commit/changed_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lensunit;

namespace {

// Images written as text: '.' for a byte the two share, 'x' for one that
// differs.
std::vector<ByteRun> runs_of(const std::string &shape, uint32_t max_gap) {
    // Both images start out equal, so only the positions marked 'x' differ afterwards.
    std::vector<uint8_t> present(shape.size(), 0x11), wanted(present);
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'x') wanted[i] = 0x22;
    }
    std::vector<ByteRun> runs;
    // The visitor keeps returning true, because a false would end the walk early and drop the
    // remaining runs.
    for_each_changed_run(wanted.data(), present.data(), static_cast<uint32_t>(shape.size()),
                         max_gap, [&](ByteRun run) {
                             runs.push_back(run);
                             return true;
                         });
    return runs;
}

// The expected runs are offset and length, not start and end: "..xx.xx." with a gap of 1 gives {2,
// 5}, which covers bytes 2 to 6 including the equal byte at 4.
struct RunCase {
    const char *name;
    std::string shape;
    uint32_t max_gap;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // offset, length
};

TEST(ChangedRunsTest, FindsTheRunsThatDifferJoiningOnlyAcrossSmallGaps) {
    // The two long shapes place changes far into the image. In the first, 37 equal bytes and "x.x"
    // give {37, 3}, and 20 more equal bytes put the last change at 60. In the second, 19 + 1 + 12
    // bytes join into {0, 32}, and two equal bytes then separate the change at 34.
    const std::vector<RunCase> cases = {
        {"no change", "................", 1, {}},
        {"one byte", ".....x..........", 1, {{5, 1}}},
        {"one byte, no gap allowed", ".....x..........", 0, {{5, 1}}},
        {"runs one byte apart join", "..xx.xx.........", 1, {{2, 5}}},
        {"runs one byte apart stay apart without a gap", "..xx.xx.........", 0, {{2, 2}, {5, 2}}},
        {"runs two bytes apart stay apart", "..xx..xx........", 1, {{2, 2}, {6, 2}}},
        {"runs two bytes apart join with a gap of two", "..xx..xx........", 2, {{2, 6}}},
        {"changes at both ends", "x..............x", 1, {{0, 1}, {15, 1}}},
        {"the whole image", "xxxxxxxxxxxxxxxx", 1, {{0, 16}}},
        {"every other byte", "x.x.x.x.", 0, {{0, 1}, {2, 1}, {4, 1}, {6, 1}}},
        {"a trailing gap is not written", "...x.", 1, {{3, 1}}},
        {"changes beyond whole equal words", std::string(37, '.') + "x.x" + std::string(20, '.') + "x",
         1, {{37, 3}, {60, 1}}},
        {"a long run across words, split by a gap of two",
         std::string(19, 'x') + "." + std::string(12, 'x') + ".." + "x", 1, {{0, 32}, {34, 1}}},
    };
    for (const RunCase &c : cases) {
        std::vector<std::pair<uint32_t, uint32_t>> found;
        for (ByteRun run : runs_of(c.shape, c.max_gap)) found.emplace_back(run.offset, run.length);
        EXPECT_EQ(found, c.runs) << c.name;
    }
}

// The images differ at 0, 3 and 6, which with no gap allowed makes three runs. The visitor returns
// true for the first and false for the second, so the third must not be visited and the walk
// itself must return false.
TEST(ChangedRunsTest, AVisitThatStopsEndsTheWalk) {
    std::vector<uint8_t> present(8, 0), wanted{1, 0, 0, 1, 0, 0, 1, 0};
    int visits = 0;
    EXPECT_FALSE(for_each_changed_run(wanted.data(), present.data(), 8, 0, [&](ByteRun) {
        return ++visits < 2;
    }));
    EXPECT_EQ(visits, 2);
}

TEST(ChangedRunsTest, CountsEveryDifferingByte) {
    // The shapes include an empty image and lengths such as 33 that are no multiple of a machine
    // word, so differences in a leftover tail must be counted too.
    for (const std::string &shape :
         {std::string(""), std::string("........"), std::string("x"), std::string("xxxxxxxxxxxxxxxxx"),
          std::string(".x.x.x.x.x.x.x.x.x.x"), std::string(21, '.') + "x" + std::string(9, '.') + "xx"}) {
        std::vector<uint8_t> a(shape.size(), 0x5A), b(a);
        uint32_t expected = 0;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            // Storing the index varies the differing values instead of repeating one. It counts as
            // a difference only while it is not 0x5A, that is 90, so a shape with an 'x' at
            // position 90 would need another value.
            if (shape[i] == 'x') b[i] = static_cast<uint8_t>(i), ++expected;
        }
        EXPECT_EQ(count_differing(a.data(), b.data(), static_cast<uint32_t>(shape.size())), expected)
            << shape;
    }
}

}  // namespace
