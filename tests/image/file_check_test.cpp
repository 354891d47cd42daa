// SPDX-License-Identifier: MIT
// The check and identity that snapshot and journal rely on to refuse a torn,
// damaged or foreign side file.
#include "image/file_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace lensunit;

namespace {

// One word at a time, the last few bytes padded: what the two-word loop must
// equal, so that a check written by one build is read by another.
uint64_t fold_one_word_a_step(uint64_t h, const uint8_t *bytes, std::size_t length) {
    for (std::size_t at = 0; at < length; at += 8) {
        uint64_t word = 0;
        for (std::size_t i = 0; i < 8 && at + i < length; ++i)
            word |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
        h = (h ^ word) * 0x9E3779B97F4A7C15u;
        h ^= h >> 29;
    }
    return h;
}

TEST(FoldWords, EqualsTheWordAtATimeFoldAndSeesEveryChangedByte) {
    std::vector<uint8_t> bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        uint64_t whole = fold_words(length, bytes.data(), length);
        ASSERT_EQ(whole, fold_one_word_a_step(length, bytes.data(), length)) << length;
        for (std::size_t i = 0; i < length; ++i) {
            bytes[i] ^= 0x10;
            ASSERT_NE(fold_words(length, bytes.data(), length), whole) << length << " " << i;
            bytes[i] ^= 0x10;
        }
    }
    // Trailing zero bytes are not the same as none: the seed carries the length.
    std::vector<uint8_t> zeros(9, 0);
    EXPECT_NE(fold_words(8, zeros.data(), 8), fold_words(9, zeros.data(), 9));
}

TEST(IdentifyFile, NamesOneFileByPathOrDescriptorAndTellsFilesApart) {
    char dir_template[] = "/tmp/file-check-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    std::string dir = dir_template, a = dir + "/a", b = dir + "/b";
    int fd = ::open(a.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(::open(b.c_str(), O_RDWR | O_CREAT, 0600));

    FileIdentity by_path, by_fd, other;
    ASSERT_TRUE(identify_file(-1, a.c_str(), by_path));
    ASSERT_TRUE(identify_file(fd, nullptr, by_fd));
    ASSERT_TRUE(identify_file(-1, b.c_str(), other));
    EXPECT_EQ(by_path, by_fd);
    EXPECT_NE(by_path.ino, 0u);
    EXPECT_NE(by_path, other);
    EXPECT_FALSE(identify_file(-1, (dir + "/missing").c_str(), other));
    ::close(fd);
    std::remove(a.c_str());
    std::remove(b.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
