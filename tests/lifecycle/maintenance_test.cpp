// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <cstring>
#include <filesystem>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using MaintenanceTest = LibraryTest;

// Copies the half-open range from..to, so slice(mirror, 688, 698) gives ten bytes. Nothing is
// checked here: from must not exceed to, and to must not exceed the size of bytes.
Bytes slice(const Bytes &bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

// The header format lays down, byte for byte.
Bytes formatted_header() {
    Bytes h(HEADER_SIZE, 0);
    auto put16 = [&](std::size_t at, uint16_t v) { std::memcpy(&h[at], &v, 2); };
    auto put32 = [&](std::size_t at, uint32_t v) { std::memcpy(&h[at], &v, 4); };
    // The put helpers copy integers in the host's byte order. This value is the version that
    // lensunit_eeprom_get_version() reads back after a format.
    put16(0, 0x0102);
    // Every offset starts at 688, the start of the data area, while the size fields keep the zero
    // of the initial fill: no block is stored yet.
    for (std::size_t at : {6, 44, 82}) put16(at, 688);
    for (std::size_t at : {128, 136, 144, 148}) put32(at, 688);
    return h;
}

// Gives the library its own copy of bytes as the held block of this kind. The header is not
// touched, so a test must also add the block's size, and an offset if it is not to start at 688,
// before a store writes it.
void hold_block(int kind, const Bytes &bytes) {
    HeldBlock &block = block_buffer(kind);
    block.bytes = allocate_buffer(bytes.size());
    std::memcpy(block.bytes.get(), bytes.data(), bytes.size());
    block.length = static_cast<uint32_t>(bytes.size());
}

TEST_F(MaintenanceTest, FormatLaysDownBothLayoutsAndAnErasedParameterBlock) {
    for (uint32_t size : {2048u, 0x20000u}) {
        SCOPED_TRACE(size);
        // The second size must not inherit state or a mirror from the first: init keeps an
        // existing mirror instead of copying the new device.
        reset_state();
        std::filesystem::remove(root.mirror_path(2));
        Bytes device = pattern(size, 5);
        root.make_device(2, device);
        ASSERT_EQ(lensunit_eeprom_init(size, 2), 0);
        EXPECT_EQ(lensunit_eeprom_format(), PARAM_BLOCK_SIZE);

        Bytes mirror = read_file(root.mirror_path(2));
        EXPECT_EQ(slice(mirror, 0, HEADER_SIZE), formatted_header());
        EXPECT_EQ(slice(mirror, HEADER_SIZE, DATA_AREA_START), Bytes(PARAM_BLOCK_SIZE, 0xFF));
        // Format leaves the data area alone, so the device's pattern is still there.
        EXPECT_EQ(slice(mirror, DATA_AREA_START, size), slice(device, DATA_AREA_START, size));
        EXPECT_EQ(in_memory_header(), formatted_header());
        EXPECT_EQ(in_memory_params(), Bytes(PARAM_BLOCK_SIZE, 0xFF));
        EXPECT_EQ(lensunit_eeprom_get_version(), 0x0102);
        EXPECT_EQ(get_header_field(kKeySize), 0u);
        EXPECT_EQ(get_header_field(kKeyOffsetAccel), 688u);
    }
}

TEST_F(MaintenanceTest, FormatStopsAfterAFailedHeaderWrite) {
    Bytes device = pattern(2048, 5);
    root.make_device(2, device);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    // The mirror is swapped only after init has loaded the header and parameters, so the failure
    // falls on format's own write.
    std::filesystem::remove(root.mirror_path(2));
    std::filesystem::create_directory(root.mirror_path(2));  // every write now fails
    std::string message = stderr_of([] { EXPECT_LT(lensunit_eeprom_format(), 0); });
    EXPECT_EQ(message.rfind("Failed to ", 0), 0u);
    EXPECT_EQ(in_memory_header(), formatted_header());
    // The header in memory is already the new one, but the parameters are still those loaded from
    // the device, since format stopped before reaching them.
    EXPECT_EQ(in_memory_params(), slice(device, HEADER_SIZE, DATA_AREA_START));
}

TEST_F(MaintenanceTest, StoreWritesHeaderAndParameterBlockAndReturnsTheLastWrite) {
    Bytes device = pattern(2048, 5);
    root.make_device(2, device);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    // Two different fill bytes show which copy landed where. The size fields become nonzero too,
    // but no block is held, so the parameter block remains the last write.
    std::memset(&eeprom_state.header, 0x21, HEADER_SIZE);
    std::memset(&eeprom_state.param, 0x43, PARAM_BLOCK_SIZE);

    EXPECT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
    Bytes mirror = read_file(root.mirror_path(2));
    ASSERT_EQ(mirror.size(), 2048u);
    EXPECT_EQ(slice(mirror, 0, HEADER_SIZE), Bytes(HEADER_SIZE, 0x21));
    EXPECT_EQ(slice(mirror, HEADER_SIZE, DATA_AREA_START), Bytes(PARAM_BLOCK_SIZE, 0x43));
    EXPECT_EQ(slice(mirror, DATA_AREA_START, 2048), slice(device, DATA_AREA_START, 2048));
}

TEST_F(MaintenanceTest, StoreWritesHeldBlocksAtTheirOffsetsAndKeepsThem) {
    init_formatted(2048);
    hold_block(BLOCK_DPC, Bytes(10, 0xD1));
    add_header_field(kKeySizeDpc, 10);
    hold_block(BLOCK_MISC, Bytes(5, 0xE2));
    add_header_field(kKeySizeMisc, 5);
    // add_header_field adds to the present value: the offset goes from 688 to 698, right behind
    // the ten DPC bytes.
    add_header_field(kKeyOffsetMisc, 10);  // placed after the DPC block

    EXPECT_EQ(lensunit_eeprom_store(), 5);  // the misc write came last
    Bytes mirror = read_file(root.mirror_path(2));
    EXPECT_EQ(slice(mirror, 688, 698), Bytes(10, 0xD1));
    EXPECT_EQ(slice(mirror, 698, 703), Bytes(5, 0xE2));
    EXPECT_EQ(mirror[703], 0xFF);

    // Erase wipes the mirror but not the held buffers or the header in memory, so the next store
    // writes both blocks again.
    ASSERT_EQ(lensunit_eeprom_erase(), 2048);
    EXPECT_EQ(lensunit_eeprom_store(), 5);
    EXPECT_EQ(slice(read_file(root.mirror_path(2)), 688, 698), Bytes(10, 0xD1));
}

TEST_F(MaintenanceTest, ABufferHeldAcrossFormatMakesAZeroLengthLastWrite) {
    init_formatted(2048);
    hold_block(BLOCK_ACC_CAL, Bytes(8, 0xA5));
    add_header_field(kKeySizeAccel, 8);
    // Format sets the size back to 0 but keeps the buffer, so the store below ends with a write of
    // 0 bytes and returns 0, not PARAM_BLOCK_SIZE.
    ASSERT_EQ(lensunit_eeprom_format(), PARAM_BLOCK_SIZE);
    EXPECT_TRUE(block_buffer(BLOCK_ACC_CAL));
    EXPECT_EQ(lensunit_eeprom_store(), 0);
    EXPECT_EQ(slice(read_file(root.mirror_path(2)), 688, 696), Bytes(8, 0xFF));
}

TEST_F(MaintenanceTest, EraseWipesTheMirrorButKeepsTheInMemoryCopies) {
    Bytes device = pattern(2048, 5);
    root.make_device(2, device);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    // The version is the first two bytes of the device image, taken in host order.
    uint16_t loaded;
    std::memcpy(&loaded, device.data(), 2);

    EXPECT_EQ(lensunit_eeprom_erase(), 2048);
    EXPECT_EQ(read_file(root.mirror_path(2)), Bytes(2048, 0xFF));
    EXPECT_EQ(lensunit_eeprom_get_version(), loaded);
    EXPECT_EQ(in_memory_header(), slice(device, 0, HEADER_SIZE));
    EXPECT_EQ(in_memory_params(), slice(device, HEADER_SIZE, DATA_AREA_START));

    // A store brings the old header and parameter block back.
    EXPECT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
    EXPECT_EQ(slice(read_file(root.mirror_path(2)), 0, DATA_AREA_START),
              slice(device, 0, DATA_AREA_START));
}

TEST_F(MaintenanceTest, OperationsBeforeInitAreRefused) {
    std::string message = stderr_of([] {
        EXPECT_EQ(lensunit_eeprom_store(), -1);
        EXPECT_EQ(lensunit_eeprom_erase(), -1);
        EXPECT_EQ(lensunit_eeprom_format(), -1);
    });
    EXPECT_EQ(message.rfind("Failed to ", 0), 0u);
    // 258 is 0x0102; this call needs no init.
    EXPECT_EQ(lensunit_eeprom_get_libversion(), 258);
}

}  // namespace
