// SPDX-License-Identifier: MIT
// The lensunit::eeprom error category: one code per C code with the
// library's names, the errno beside it, and failures of the calls as codes.
#include "camera.hpp"

#include <lensunit/eeprom.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace ee = lensunit::eeprom;
using lensunit::testing::Camera;

namespace {

// Checks that failures reach C++ callers as std::error_code values of one category, with the C
// library's numbers and names. The middle test provokes failures on a simulated camera: first a
// missing node, then bad calls in a writing session, then changes through a read-only one. The
// last compares versions and optics lookups, where an unknown name or number gives nullopt.
TEST(CxxErrors, EveryCCodeIsOneCodeOfTheCategoryWithTheLibrarysName) {
    EXPECT_STREQ(ee::category().name(), "lensunit::eeprom");
    // Steps through the C codes as consecutive integers, so errc must keep the same values, and a
    // code added after the last one needs a new bound here.
    for (int code = LENSUNIT_ERROR_IO; code <= LENSUNIT_ERROR_NO_MEMORY; ++code) {
        std::error_code ec = static_cast<ee::errc>(code);
        EXPECT_EQ(ec.value(), code);
        EXPECT_EQ(&ec.category(), &ee::category());
        EXPECT_EQ(ec.message(), lensunit_eeprom_error_name(code));
    }
    EXPECT_EQ(std::error_code(ee::errc::busy).message(), "busy");
    EXPECT_EQ(std::error_code(ee::errc::conflict).message(), "conflict");
    // Two error codes are equal only when category and value both match, so the library's io
    // differs from the standard io_error.
    EXPECT_NE(std::error_code(ee::errc::io), std::make_error_code(std::errc::io_error));
}

TEST(CxxErrors, FailedCallsGiveTheirKindAndErrno) {
    Camera camera;
    std::vector<std::string> lines;
    ee::set_message_handler([&](ee::message_level level, std::string_view line) {
        if (level == ee::message_level::error) lines.emplace_back(line);
    });
    // The camera has a node on bus 2 only, so bus 7 gives ENOENT.
    auto missing = ee::session::open(7, 2048, ee::access::read_write, camera.root());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ee::errc::io);
    EXPECT_EQ(missing.system_errno(), ENOENT);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("Fail", 0), 0u) << lines.front();

    auto s = ee::session::open(2, 2048, ee::access::read_write, camera.root());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->format());
    EXPECT_EQ(s->set_serialnumber("0123456789").error(), ee::errc::bad_argument);
    EXPECT_EQ(s->set_optics("nosuch").error(), ee::errc::bad_argument);
    EXPECT_EQ(s->set_optics_index(99).error(), ee::errc::bad_argument);
    EXPECT_EQ(s->set_dpc_data_format(9).error(), ee::errc::bad_argument);
    // Misc must be absent here and present for the second import below, so the order of these
    // three calls matters.
    EXPECT_EQ(s->remove_block(ee::block_kind::misc).error(), ee::errc::no_such_block);
    std::vector<std::byte> bytes(10, std::byte{1});
    ASSERT_TRUE(s->import_block(ee::block_kind::misc, bytes));
    EXPECT_EQ(s->import_block(ee::block_kind::misc, bytes).error(), ee::errc::block_present);
    EXPECT_EQ(*s->import_block(ee::block_kind::dpc, {}), 0u);  // empty: stays absent
    // 4096 bytes exceed the whole 2048-byte part.
    std::vector<std::byte> huge(4096, std::byte{2});
    EXPECT_EQ(s->import_block(ee::block_kind::acc_cal, huge).error(), ee::errc::too_large);
    ASSERT_TRUE(s->store());
    ASSERT_TRUE(s->close());

    auto reader = ee::session::open(2, 2048, ee::access::read_only, camera.root());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->set_focus_offset(1).error(), ee::errc::read_only);
    EXPECT_EQ(reader->store().error(), ee::errc::read_only);
    EXPECT_EQ(reader->commit().error(), ee::errc::read_only);
    // A dry run is allowed on a read-only session, unlike the plain commit above.
    EXPECT_TRUE(reader->commit(ee::commit_dry_run));
    // The handler refers to the local lines, so it is dropped before they go.
    ee::set_message_handler(nullptr);
}

TEST(CxxErrors, TheVersionsAreTheLibrarys) {
    EXPECT_EQ(ee::library_version(), std::to_string(ee::header_version_major) + "." +
                                         std::to_string(ee::header_version_minor) + "." +
                                         std::to_string(ee::header_version_patch));
    EXPECT_EQ(ee::optics_name(10), "w8317");
    EXPECT_EQ(ee::optics_number("w8317"), 10);
    EXPECT_EQ(ee::optics_number("nosuch"), std::nullopt);
    EXPECT_EQ(ee::optics_name(-1), std::nullopt);
}

}  // namespace
