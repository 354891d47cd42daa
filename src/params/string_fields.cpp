// The three text fields: at most width - 1 characters and a NUL, counted in
// the bytes in use by their length.
#include "params/fields.h"

#include <cstring>

using namespace lensunit;
using namespace lensunit::params;

namespace {

constexpr uint8_t kUnsetByte = 0xFF;

struct TextField {
    std::size_t offset;
    std::size_t width;
};

constexpr TextField kSerialNumber{offsetof(lensunit_param_block, serialnumber),
                                  sizeof(lensunit_param_block::serialnumber)};
constexpr TextField kFrontSerialNumber{offsetof(lensunit_param_block, front_serialnumber),
                                       sizeof(lensunit_param_block::front_serialnumber)};
constexpr TextField kSiteId{offsetof(lensunit_param_block, site_id),
                            sizeof(lensunit_param_block::site_id)};

char *text_of(TextField field) { return reinterpret_cast<char *>(param_bytes() + field.offset); }

bool present(TextField field) { return param_bytes()[field.offset] != kUnsetByte; }

// A field left without its NUL by a corrupted image still ends at the byte
// after the block (the state's guard).
const char *get(TextField field) { return present(field) ? text_of(field) : nullptr; }

int32_t set(TextField field, const char *text) {
    if (text == nullptr) return -1;
    std::size_t length = std::strlen(text);
    if (length >= field.width) return -1;
    // The old length never counts past the field, NUL or not.
    std::size_t old_length = present(field) ? strnlen(text_of(field), field.width) : 0;
    count_bytes(static_cast<uint32_t>(length) - static_cast<uint32_t>(old_length));
    std::memcpy(text_of(field), text, length);
    text_of(field)[length] = '\0';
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
