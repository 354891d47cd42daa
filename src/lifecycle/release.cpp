#include "internal.h"

using namespace lensunit;

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_free() {
    release_block_buffers();
    return eeprom_eis_enable();
}
