// Throwing away the changes kept in the mirror.
#include "image/message.h"
#include "image/durable.h"
#include "internal.h"
#include "lifecycle/snapshot.h"

#include <cerrno>
#include <cstdio>

using namespace lensunit;

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_discard(int bus) {
    constexpr const char *kWhat = "discard EEPROM changes";
    if (eeprom_state.data_path[0] == '\0') {
        fail(Error::not_initialised, "Failed to %s: EEPROM not initialised\n", kWhat);
        return -1;
    }
    if (!is_initialised_bus(bus, kWhat)) return -1;
    char device[kPathCapacity];
    if (!format_device_path(device, bus)) {
        fail(Error::bad_argument, "Failed to discard EEPROM changes: path too long\n");
        return -1;
    }
    // What the EEPROM holds is read before anything is removed, so that a part
    // that cannot be read leaves the mirror, the only copy of the changes, as
    // it was.
    lensunit_data_header header;
    lensunit_param_block param;
    errno = 0;  // a short EEPROM is no system error
    if (read_eeprom(reinterpret_cast<uint8_t *>(&header), 0, HEADER_SIZE, device) != HEADER_SIZE ||
        read_eeprom(reinterpret_cast<uint8_t *>(&param), PARAM_BLOCK_OFFSET, PARAM_BLOCK_SIZE,
                    device) != PARAM_BLOCK_SIZE) {
        fail(Error::io, "Failed to discard EEPROM changes: cannot reload from %s\n", device);
        return -1;
    }
    // The snapshot first: it must never outlive its mirror.
    if (!remove_snapshot(eeprom_state.data_path) || !remove_durably(eeprom_state.data_path)) {
        return -1;
    }
    // The in-memory copies go back to what the EEPROM holds, so that nothing
    // discarded reaches a later store.
    eeprom_state.header = header;
    eeprom_state.param = param;
    promote_v1_fields();
    release_block_buffers();
    return 0;
}
