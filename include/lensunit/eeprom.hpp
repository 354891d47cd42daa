// SPDX-License-Identifier: MIT
// The C++ interface of liblensunit_eeprom (C++20, header-only): a session
// per process with RAII transactions and locks, typed fields, blocks as
// bytes, and std::error_code results in the lensunit::eeprom category.  It
// calls the C interface (lensunit_eeprom.h), which stays the one
// implementation; every C call is reachable through it, the ones without a
// wrapper below under lensunit::eeprom::c.
#pragma once

#include <lensunit_eeprom.h>

#include "eeprom/error.hpp"
#include "eeprom/messages.hpp"
#include "eeprom/session.hpp"

#include <string>

namespace lensunit::eeprom {

// The loaded library's version ("1.2.0") and the one this header is of.
inline std::string library_version() { return lensunit_eeprom_version(); }
inline constexpr int header_version_major = LENSUNIT_EEPROM_VERSION_MAJOR;
inline constexpr int header_version_minor = LENSUNIT_EEPROM_VERSION_MINOR;
inline constexpr int header_version_patch = LENSUNIT_EEPROM_VERSION_PATCH;

// The optics table: the name of an index and the index of a name.
inline std::optional<std::string> optics_name(int index) {
    return detail::text(index < 0 ? nullptr : get_optics_name(index));
}
inline std::optional<int> optics_number(std::string_view name) {
    std::string copy(name);
    int32_t index = get_optics_number(copy.c_str());
    return index < 0 ? std::nullopt : std::optional<int>(index);
}

// The C calls that take records, streams or paths of their own, for what the
// session does not wrap (the low-level transfers, MCU records, reports on
// standard output, the progress handler).  They are the C functions
// themselves: their results and last-error rules are the C interface's.
namespace c {
using ::add_header_field;
using ::create_checksum;
using ::eeprom_eis_disable;
using ::eeprom_eis_enable;
using ::get_eeprom_header_version;
using ::get_header_field;
using ::get_optics_name;
using ::get_optics_number;
using ::lensunit_eeprom_changed_ranges;
using ::lensunit_eeprom_commit;
using ::lensunit_eeprom_commit_interrupted;
using ::lensunit_eeprom_discard;
using ::lensunit_eeprom_discard_forced;
using ::lensunit_eeprom_dump;
using ::lensunit_eeprom_erase;
using ::lensunit_eeprom_error_name;
using ::lensunit_eeprom_format;
using ::lensunit_eeprom_free;
using ::lensunit_eeprom_get_acc_cal_checksum;
using ::lensunit_eeprom_get_acc_cal_data;
using ::lensunit_eeprom_get_calib_temp;
using ::lensunit_eeprom_get_dpc_checksum;
using ::lensunit_eeprom_get_dpc_data;
using ::lensunit_eeprom_get_dpc_data_format;
using ::lensunit_eeprom_get_focus_offset;
using ::lensunit_eeprom_get_front_serialnumber;
using ::lensunit_eeprom_get_image_center_x;
using ::lensunit_eeprom_get_image_center_y;
using ::lensunit_eeprom_get_libversion;
using ::lensunit_eeprom_get_mcu_layout;
using ::lensunit_eeprom_get_misc_checksum;
using ::lensunit_eeprom_get_misc_data;
using ::lensunit_eeprom_get_misc_data_format;
using ::lensunit_eeprom_get_optics;
using ::lensunit_eeprom_get_param_data;
using ::lensunit_eeprom_get_serialnumber;
using ::lensunit_eeprom_get_site_id;
using ::lensunit_eeprom_get_version;
using ::lensunit_eeprom_get_zoom1_offset;
using ::lensunit_eeprom_get_zoom2_offset;
using ::lensunit_eeprom_get_zoom_offset;
using ::lensunit_eeprom_init;
using ::lensunit_eeprom_init_read_only;
using ::lensunit_eeprom_last_errno;
using ::lensunit_eeprom_last_error;
using ::lensunit_eeprom_lock;
using ::lensunit_eeprom_read_mcu_eeprom;
using ::lensunit_eeprom_read_mcu_eeprom_magic;
using ::lensunit_eeprom_remove_block;
using ::lensunit_eeprom_replace_block;
using ::lensunit_eeprom_restore_image;
using ::lensunit_eeprom_set_acc_cal_data;
using ::lensunit_eeprom_set_calib_temp;
using ::lensunit_eeprom_set_dpc_data;
using ::lensunit_eeprom_set_dpc_data_format;
using ::lensunit_eeprom_set_focus_offset;
using ::lensunit_eeprom_set_front_serialnumber;
using ::lensunit_eeprom_set_image_center_x;
using ::lensunit_eeprom_set_image_center_y;
using ::lensunit_eeprom_set_lock_timeout;
using ::lensunit_eeprom_set_mcu_layout;
using ::lensunit_eeprom_set_message_handler;
using ::lensunit_eeprom_set_misc_data;
using ::lensunit_eeprom_set_misc_data_format;
using ::lensunit_eeprom_set_optics;
using ::lensunit_eeprom_set_param_data;
using ::lensunit_eeprom_set_progress_handler;
using ::lensunit_eeprom_set_root;
using ::lensunit_eeprom_set_serialnumber;
using ::lensunit_eeprom_set_site_id;
using ::lensunit_eeprom_set_zoom1_offset;
using ::lensunit_eeprom_set_zoom2_offset;
using ::lensunit_eeprom_set_zoom_offset;
using ::lensunit_eeprom_stat;
using ::lensunit_eeprom_store;
using ::lensunit_eeprom_transaction_abort;
using ::lensunit_eeprom_transaction_begin;
using ::lensunit_eeprom_transaction_end;
using ::lensunit_eeprom_transaction_open;
using ::lensunit_eeprom_unlock;
using ::lensunit_eeprom_unset_field;
using ::lensunit_eeprom_verify_blocks;
using ::lensunit_eeprom_version;
using ::lensunit_eeprom_write_mcu_eeprom;
using ::lensunit_eeprom_writeback;
using ::print_header;
using ::read_eeprom;
using ::read_file_to_block;
using ::read_mcu_eeprom;
using ::read_mcu_eeprom_magic;
using ::set_mcu_led_offset;
using ::write_block_to_file;
using ::write_eeprom;
using ::write_mcu_eeprom;
}  // namespace c

}  // namespace lensunit::eeprom
