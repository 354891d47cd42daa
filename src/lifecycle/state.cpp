// SPDX-License-Identifier: MIT
// The process-wide state.
#include "image/message.h"
#include "internal.h"

#include <cstdio>
#include <unistd.h>
#include <type_traits>

namespace lensunit {

// Constant-initialised to zero bytes and trivially destructible: nothing runs
// at load or exit, and the state lives in .bss.
constinit EepromState eeprom_state;
static_assert(std::is_trivially_destructible_v<EepromState>);

Buffer allocate_buffer(std::size_t n) noexcept {
    // At least one byte, so that "held" means non-null for empty blocks too.
    return Buffer(static_cast<uint8_t *>(std::malloc(n == 0 ? 1 : n)));
}

bool is_initialised_bus(int bus, const char *what) noexcept {
    leave_inherited_state();
    if (bus == eeprom_state.bus) return true;
    fail_to(Error::bad_argument, "%s: bus %d is not the initialised bus %d", what, bus,
                 eeprom_state.bus);
    return false;
}

// The first byte of data_path marks an open session. A forked child fails here even if its parent
// was initialised, because the call below clears that byte first.
bool is_initialised(const char *what) noexcept {
    leave_inherited_state();
    if (eeprom_state.data_path[0] != '\0') return true;
    fail_to(Error::not_initialised, "%s: EEPROM not initialised", what);
    return false;
}

// Freeing memory_image matters as much as clearing the flags: read_current_image serves from it
// whenever it is non-null, whatever in_transaction says.
void end_transaction() noexcept {
    eeprom_state.in_transaction = false;
    eeprom_state.made_whole = false;
    eeprom_state.named_whole = false;
    eeprom_state.memory_image.reset();
    eeprom_state.transaction_base.reset();
}

// Bus, sizes, header and cam_fd stay as they are; callers reset those they need to. The last_seen
// bytes may stay too, as they are compared only while last_seen_valid is set.
void forget_session() noexcept {
    eeprom_state.data_path[0] = '\0';
    eeprom_state.last_seen_valid = false;
    eeprom_state.read_only = false;
    eeprom_state.source_is_node = false;
    eeprom_state.whole_image = nullptr;
    eeprom_state.whole_size = 0;
    eeprom_state.fills_mirror = false;
    end_transaction();
    eeprom_state.erase_from = eeprom_state.erase_to = 0;
}

void own_state() noexcept { eeprom_state.owner_pid = static_cast<long>(::getpid()); }

// An owner_pid of 0 means no owner, so nothing is dropped. If process 100 owns the state and forks
// 101, the child's first call finds 100, drops the session and sets 0; its later calls return
// early.
void leave_inherited_state() noexcept {
    if (eeprom_state.owner_pid == 0 || eeprom_state.owner_pid == static_cast<long>(::getpid()))
        return;
    eeprom_state.owner_pid = 0;
    // Only forgotten here, whereas reset_state closes it through the camera port.
    eeprom_state.cam_fd = -1;
    release_block_buffers();
    forget_session();
}

void reset_state() noexcept {
    // Must come before cam_fd is set to -1 below, which loses the descriptor.
    if (eeprom_state.cam_fd >= 0) current_camera_port().close_device(eeprom_state.cam_fd);
    release_block_buffers();
    eeprom_state.header = {};
    eeprom_state.param = {};
    eeprom_state.param_guard = '\0';
    eeprom_state.header_layout = 0;
    eeprom_state.bus = 0;
    eeprom_state.total_size = 0;
    eeprom_state.user_size = 0;
    eeprom_state.cam_fd = -1;
    eeprom_state.owner_pid = 0;
    forget_session();
}

}  // namespace lensunit
