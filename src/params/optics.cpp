// SPDX-License-Identifier: MIT
// The optics table: the optics field stores an index into these names.
#include "image/message.h"
#include "params/fields.h"

#include <cstdio>
#include <cstring>
#include <iterator>

using namespace lensunit::params;

namespace {

// Arrays of characters, not pointers: no relocation for the loader each.
constexpr char kOpticsNames[][14] = {
    "qn214vx", "qn207v", "qn226vx", "qn223v", "qn229k", "qm7_5y3_8tw2c", "qn231vx",
    "qn236v",  "qn240v", "qp018v",  "w8317",  "h46",    "w8263",         "zk03915ph_mux",
};
constexpr int kOpticsCount = static_cast<int>(std::size(kOpticsNames));

// strcmp equality for the table's short names, without binding the library
// call for this alone.
bool same_name(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t get_optics_number(const char *name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < kOpticsCount; ++i)
        if (same_name(kOpticsNames[i], name)) return i;
    return -1;
}

extern "C" LENSUNIT_EEPROM_API const char *get_optics_name(int index) {
    // The index is the 16-bit field's value, so only its low 16 bits count.
    auto entry = static_cast<uint16_t>(index);
    return entry < kOpticsCount ? kOpticsNames[entry] : nullptr;
}

extern "C" LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_optics() {
    return get_optics_name(read_word(Word::optics));
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_optics(const char *name) {
    if (lensunit::refused_read_only("set optics")) return -1;
    int32_t index = get_optics_number(name);
    if (index < 0) {
        lensunit::fail(lensunit::Error::bad_argument, "Failed to set optics: %s is not in the optics table\n",
                     name != nullptr ? name : "(no name)");
        return -1;
    }
    write_word(Word::optics, static_cast<uint16_t>(index));
    return 0;
}
