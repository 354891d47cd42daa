// SPDX-License-Identifier: MIT
// The three text fields: at most width - 1 characters and a NUL, counted in
// the bytes in use by their length.
#include "image/message.h"
#include "params/fields.h"

#include <cstdio>
#include <cstring>

using namespace lensunit;
using namespace lensunit::params;

namespace {

constexpr uint8_t kUnsetByte = 0xFF;

constexpr std::size_t kWidestField = sizeof(lensunit_param_block::front_serialnumber);

// Terminated copies of fields whose stored bytes have no NUL (a corrupted
// image); a getter hands these out instead of a text running on into the
// following fields.
char copies[3][kWidestField];

// The names in one text; a field holds where its own starts.
constexpr char kNames[] = "serialnumber\0front_serialnumber\0site_id";

// Four bytes, handed over in one register: no pointer, so nothing for the
// loader to relocate either.
struct TextField {
    uint8_t offset;
    uint8_t width;
    uint8_t copy_index;
    uint8_t name_start;

    char *copy() const { return copies[copy_index]; }
    const char *name() const { return kNames + name_start; }
};

constexpr TextField kSerialNumber{offsetof(lensunit_param_block, serialnumber),
                                  sizeof(lensunit_param_block::serialnumber), 0, 0};
constexpr TextField kFrontSerialNumber{offsetof(lensunit_param_block, front_serialnumber),
                                       sizeof(lensunit_param_block::front_serialnumber), 1,
                                       sizeof "serialnumber"};
constexpr TextField kSiteId{offsetof(lensunit_param_block, site_id),
                            sizeof(lensunit_param_block::site_id), 2,
                            sizeof "serialnumber" + sizeof "front_serialnumber"};

char *text_of(TextField field) { return reinterpret_cast<char *>(param_bytes() + field.offset); }

bool present(TextField field) { return param_bytes()[field.offset] != kUnsetByte; }

bool terminated(TextField field) { return std::memchr(text_of(field), '\0', field.width); }

// Keeps the copy equal to the field's first width - 1 bytes, so that the
// text, NUL included, fits a buffer of the field's width.
void refresh_copy(TextField field) {
    std::memcpy(field.copy(), text_of(field), field.width - 1);
    field.copy()[field.width - 1] = '\0';
}

// A terminated field is returned in place, so the pointer shows later
// changes.  An unterminated one is returned as its copy, which the setter
// keeps current too; the stored bytes stay as they are.
const char *get(TextField field) {
    if (!present(field)) return nullptr;
    if (terminated(field)) return text_of(field);
    refresh_copy(field);
    return field.copy();
}

// strnlen for a field of a few bytes, without binding the library call.
std::size_t bounded_length(const char *text, std::size_t width) {
    std::size_t length = 0;
    while (length < width && text[length] != '\0') ++length;
    return length;
}

int32_t set(TextField field, const char *text) {
    if (refused_read_only("set parameter")) return -1;
    if (text == nullptr) {
        fail_to(Error::bad_argument, "set %s: no text", field.name());
        return -1;
    }
    std::size_t length = bounded_length(text, field.width);
    if (length >= field.width) {
        fail_to(Error::bad_argument, "set %s: longer than %zu characters", field.name(),
                std::size_t{field.width} - 1);
        return -1;
    }
    // The old length never counts past the field, NUL or not.
    std::size_t old_length = present(field) ? bounded_length(text_of(field), field.width) : 0;
    count_bytes(static_cast<uint32_t>(length) - static_cast<uint32_t>(old_length));
    std::memcpy(text_of(field), text, length);
    text_of(field)[length] = '\0';
    refresh_copy(field);
    return 0;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_serialnumber() {
    return get(kSerialNumber);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_serialnumber(const char *text) {
    return set(kSerialNumber, text);
}
extern "C" LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_front_serialnumber() {
    return get(kFrontSerialNumber);
}
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_front_serialnumber(const char *text) {
    return set(kFrontSerialNumber, text);
}
extern "C" LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_site_id() { return get(kSiteId); }
extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_site_id(const char *text) {
    return set(kSiteId, text);
}
