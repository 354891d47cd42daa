// SPDX-License-Identifier: MIT
// What a read-only session reads from the part for the parameter block, and
// what its header dump says while an interrupted commit's record exists.
#include "support/fake_device.h"
#include "support/sim_root.h"

#include "internal.h"

#include <cstdio>
#include <cstring>
#include <tuple>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

// A committed part with fields set (the mirror kept with the change when
// keep_mirror, an interrupted commit's record beside it when record), then a
// read-only session on it.
void start_on_calibrated(const SimRoot &root, uint32_t size, bool keep_mirror, bool record) {
    ASSERT_EQ(lensunit_eeprom_format(), PARAM_BLOCK_SIZE);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("RO1234"), 0);
    ASSERT_EQ(lensunit_eeprom_set_calib_temp(23), 0);
    ASSERT_GE(lensunit_eeprom_store(), 0);
    if (!keep_mirror) {
        ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    }
    if (record) write_file(root.mirror_path(2) + ".committing", {'x'});
    lensunit_eeprom_free();
    ASSERT_EQ(lensunit_eeprom_init_read_only(size, 2), 0);
}

Bytes exported_params() {
    FILE *out = nullptr;
    EXPECT_EQ(lensunit_eeprom_get_param_data(&out, nullptr), PARAM_BLOCK_SIZE);
    Bytes bytes(PARAM_BLOCK_SIZE);
    if (out == nullptr) return {};
    std::rewind(out);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
    return bytes;
}

class ParameterExport : public LibraryTest,
                        public ::testing::WithParamInterface<std::tuple<uint32_t, bool>> {};

// The block start-up read is the block: exporting it again reads nothing,
// whether the session reads the part or a mirror, on either layout.
TEST_P(ParameterExport, ReadsNothingMore) {
    auto [size, keep_mirror] = GetParam();
    init_erased(size);
    start_on_calibrated(root, size, keep_mirror, false);
    FakeDevice device(root.device_path(2));
    Bytes params = exported_params();
    EXPECT_EQ(device.bytes_read(), 0u);
    EXPECT_EQ(params, in_memory_params());
    EXPECT_EQ(std::memcmp(params.data() + 8, "RO1234", 7), 0);
}

INSTANTIATE_TEST_SUITE_P(ReadOnly, ParameterExport,
                         ::testing::Combine(::testing::Values(2048u, 0x20000u),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<uint32_t, bool>> &info) {
                             return std::string(std::get<0>(info.param) == 2048 ? "V1" : "V2") +
                                    (std::get<1>(info.param) ? "FromMirror" : "FromPart");
                         });

struct DumpCase {
    const char *name;
    bool keep_mirror;
    bool record;
    const char *line;  // after the header; "" for none
};

class InterruptedCommitDump : public LibraryTest,
                              public ::testing::WithParamInterface<DumpCase> {};

TEST_P(InterruptedCommitDump, FollowsTheHeader) {
    const DumpCase &c = GetParam();
    init_erased(2048);
    start_on_calibrated(root, 2048, c.keep_mirror, c.record);
    std::string dump = stdout_of(lensunit_eeprom_dump);
    const std::string last = "  offset_misc_v2: 688\n";
    ASSERT_NE(dump.find(last), std::string::npos) << dump;
    EXPECT_EQ(dump.substr(dump.find(last) + last.size()), c.line);
    EXPECT_EQ(stdout_of(print_header).find("Interrupted"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    ReadOnly, InterruptedCommitDump,
    ::testing::Values(DumpCase{"NoRecord", true, false, ""},
                      DumpCase{"RecordAndMirror", true, true,
                               "Interrupted commit: the EEPROM may be partly written; a commit "
                               "of the mirror finishes it\n"},
                      DumpCase{"RecordWithoutMirror", false, true,
                               "Interrupted commit: the EEPROM may be partly written and its "
                               "blocks may not match their checksums\n"}),
    [](const ::testing::TestParamInfo<DumpCase> &info) { return std::string(info.param.name); });

}  // namespace
