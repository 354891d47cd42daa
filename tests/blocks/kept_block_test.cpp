// SPDX-License-Identifier: MIT
// Removing or replacing a block reads the kept blocks from the image to
// store them where they move to: only from the image this process saw.
#include "block_files.h"

#include "internal.h"

#include <algorithm>
#include <cstring>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using KeptBlockTest = LibraryTest;

// Another program changed the mirror and put the header back (a restore,
// then a discard, as the model checker found): the bytes read now are not
// the blocks the header describes, and the store would write them under it.
TEST_F(KeptBlockTest, AnImageChangedByAnotherProgramIsAConflictAndChangesNothing) {
    init_formatted(2048);
    for (int kind : {BLOCK_DPC, BLOCK_MISC}) {
        File file = file_with(pattern(200, static_cast<uint8_t>(kind)));
        ASSERT_EQ(import_file(kind, file.get()), 200);
    }
    ASSERT_GE(lensunit_eeprom_store(), 0);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);  // nothing held: the blocks come from the image
    Bytes seen = read_file(root.mirror_path(2));
    Bytes changed = seen;
    changed[PARAM_BLOCK_OFFSET + 8] = 'X';  // another program's serial number
    std::fill(changed.begin() + DATA_AREA_START, changed.begin() + DATA_AREA_START + 200, 0x11);
    write_file(root.mirror_path(2), changed);
    lensunit_data_header header = eeprom_state.header;

    std::string message = stderr_of([] { EXPECT_EQ(lensunit_eeprom_remove_block(BLOCK_MISC), -1); });
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_CONFLICT);
    EXPECT_NE(message.find("was changed by another program since this one read it"),
              std::string::npos)
        << message;
    EXPECT_EQ(std::memcmp(&eeprom_state.header, &header, sizeof header), 0);
    EXPECT_FALSE(block_buffer(BLOCK_DPC));

    write_file(root.mirror_path(2), seen);  // as this process saw it: the removal goes on
    EXPECT_EQ(lensunit_eeprom_remove_block(BLOCK_MISC), 0);
    EXPECT_GE(lensunit_eeprom_store(), 0);
    Bytes after = read_file(root.mirror_path(2));
    EXPECT_EQ(Bytes(after.begin() + DATA_AREA_START, after.begin() + DATA_AREA_START + 200),
              pattern(200, BLOCK_DPC));
}

}  // namespace
