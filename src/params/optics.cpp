// SPDX-License-Identifier: MIT
// The optics table: the optics field stores an index into these names.
#include "image/message.h"
#include "params/fields.h"
#include "params/name_list.h"

#include <cstdio>
#include <cstring>

using namespace lensunit::params;

namespace {

// The names one after another, each ended by its NUL: no pointer (no
// relocation for the loader) and no name padded out to the longest.  The
// optics field stores a name's place in the list.
constexpr char kOpticsNames[] =
    "qn214vx\0qn207v\0qn226vx\0qn223v\0qn229k\0qm7_5y3_8tw2c\0qn231vx\0"
    "qn236v\0qn240v\0qp018v\0w8317\0h46\0w8263\0zk03915ph_mux";

constexpr int kOpticsCount = static_cast<int>(lensunit::names_in(kOpticsNames));
static_assert(kOpticsCount == 14);

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t get_optics_number(const char *name) {
    if (name == nullptr) return -1;
    const char *entry = kOpticsNames;
    for (int i = 0; i < kOpticsCount; ++i, entry = lensunit::name_after(entry))
        if (std::strcmp(entry, name) == 0) return i;
    return -1;
}

extern "C" LENSUNIT_EEPROM_API const char *get_optics_name(int index) {
    // The index is the 16-bit field's value, so only its low 16 bits count.
    auto entry = static_cast<uint16_t>(index);
    if (entry >= kOpticsCount) return nullptr;
    return lensunit::name_at(kOpticsNames, entry);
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
