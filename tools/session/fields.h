/* SPDX-License-Identifier: MIT */
// The named fields of the parameter block, under the library's names: how a
// value typed by a user is checked, how it is applied, how it is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lensunit_eeprom.h"

namespace lensunit::tool {

enum class FieldKind {
    Value16,     // a signed 16-bit value; 0xFFFF (-1) reads as unset
    Text,        // a string shorter than its field
    Optics,      // a name from the optics table
    FormatByte,  // a format number from 1 to a highest one
    Marker,      // the MCU layout marker: basic or extended
};

struct Field {
    const char *name;
    FieldKind kind;
    int limit;           // Text: the field's width; FormatByte: the highest format
    std::size_t offset;  // where the field lies in the parameter block
    std::size_t width;   // its bytes there
    int16_t (*get_value)();
    int32_t (*set_value)(int16_t);
    const char *(*get_text)();
    int32_t (*set_text)(const char *);
    uint8_t (*get_byte)();
    int32_t (*set_byte)(int);
};

// The fields a parameter block holds (without mcu_layout).
std::span<const Field> all_fields();
// Any field by name, mcu_layout included.
const Field *find_field(std::string_view name);
// The mcu_layout pseudo-field, kept apart from the value fields in reports.
const Field &marker_field();

// A checked assignment, ready to apply.
struct Assignment {
    const Field *field = nullptr;
    bool unset = false;      // "FIELD=" (or -1, or null): make the field unset
    bool minus_one = false;  // unset by giving -1, which reads back as -1
    std::string text;    // Text and Optics
    int64_t value = 0;   // Value16, FormatByte, Marker
};

// Checks text as a value of field; the reason it is refused, or nullopt and
// the assignment filled in.
std::optional<std::string> check_assignment(const Field &field, std::string_view text,
                                            Assignment &out);
// Applies a checked assignment through the field's setter; false when the
// library refused it.  Not for unset or mcu_layout assignments.
bool apply_assignment(const Assignment &assignment);

// The field's current value as text, or nullopt while unset.  Optics shows
// an index outside the table as "unknown (N)", given the raw index.  A text
// is cut at its field's width.
std::optional<std::string> field_text(const Field &field, uint16_t optics_index);
// The same as JSON: a string, a number, or null while unset.
nlohmann::json field_json(const Field &field);
// True when a text field of the stored block fills its width with no NUL to
// end it (the getters hand out a terminated copy, so only the raw bytes tell).
bool text_unterminated(const Field &field, const lensunit_param_block &block);
// The value as a person reads it: "unset" only for an unset field; a text
// that is empty or reads "unset" is quoted, and an unterminated one marked.
std::string shown_value(const Field &field, const lensunit_param_block &block);

// The optics table, for messages and help.
std::string optics_names();

}  // namespace lensunit::tool
