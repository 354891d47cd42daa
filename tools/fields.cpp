/*
 * Ties each named parameter field to its library getter and setter in one table, and reads, checks
 * and sets values through that table. A field's kind decides which pair of function pointers is
 * filled and which branch of each switch runs, so the two must agree. A new value takes two steps:
 * check_assignment turns text into an Assignment without calling a setter, and apply_assignment
 * passes it to the library, so a caller can check a whole list before changing anything. Reading
 * goes the other way, to text or JSON, with unset values as nullopt or null. The getters and
 * setters take no image argument and work on state the library holds.
 */
#include "fields.h"
#include "find_by_name.h"

#include <array>

#include "lensunit_eeprom.h"
#include "numbers.h"

namespace lensunit::tool {

namespace {

constexpr uint16_t kUnsetIndex = 0xFFFF;
constexpr uint8_t kUnsetByte = 0xFF;
// Two bytes of 0xFF read as a signed number give -1, so a stored -1 cannot be told from an unset
// field.
constexpr int16_t kUnsetValue = -1;
// The text widths include the terminating null: 10 leaves room for 9 bytes.
constexpr int kSerialWidth = 10;
constexpr int kFrontSerialWidth = 12;
constexpr int kSiteIdWidth = 6;

// Only the 16-bit pair is set. The other pointers are null, so code must look at kind before it
// calls one.
Field value16(const char *name, int16_t (*get)(), int32_t (*set)(int16_t)) {
    return Field{name, FieldKind::Value16, 0, get, set, nullptr, nullptr, nullptr, nullptr};
}
Field text(const char *name, int width, const char *(*get)(), int32_t (*set)(const char *)) {
    return Field{name, FieldKind::Text, width, nullptr, nullptr, get, set, nullptr, nullptr};
}
// The highest format goes into the same member that holds the width of a text field; its meaning
// depends on kind.
Field format_byte(const char *name, int highest, uint8_t (*get)(), int32_t (*set)(int)) {
    return Field{name, FieldKind::FormatByte, highest, nullptr, nullptr, nullptr, nullptr, get,
                 set};
}

// The order here is the order of the field list in the help. The 13 must grow with each added row:
// a number too low does not compile, and one too high leaves an empty Field at the end.
const std::array<Field, 13> kFields = {
    text("serialnumber", kSerialWidth, lensunit_eeprom_get_serialnumber,
         lensunit_eeprom_set_serialnumber),
    text("front_serialnumber", kFrontSerialWidth, lensunit_eeprom_get_front_serialnumber,
         lensunit_eeprom_set_front_serialnumber),
    text("site_id", kSiteIdWidth, lensunit_eeprom_get_site_id, lensunit_eeprom_set_site_id),
    Field{"optics", FieldKind::Optics, 0, nullptr, nullptr, lensunit_eeprom_get_optics,
          lensunit_eeprom_set_optics, nullptr, nullptr},
    value16("calib_temp", lensunit_eeprom_get_calib_temp, lensunit_eeprom_set_calib_temp),
    value16("focus_offset", lensunit_eeprom_get_focus_offset, lensunit_eeprom_set_focus_offset),
    value16("zoom_offset", lensunit_eeprom_get_zoom_offset, lensunit_eeprom_set_zoom_offset),
    value16("zoom1_offset", lensunit_eeprom_get_zoom1_offset, lensunit_eeprom_set_zoom1_offset),
    value16("zoom2_offset", lensunit_eeprom_get_zoom2_offset, lensunit_eeprom_set_zoom2_offset),
    value16("image_center_x", lensunit_eeprom_get_image_center_x,
            lensunit_eeprom_set_image_center_x),
    value16("image_center_y", lensunit_eeprom_get_image_center_y,
            lensunit_eeprom_set_image_center_y),
    format_byte("dpc_data_format", 3, lensunit_eeprom_get_dpc_data_format,
                lensunit_eeprom_set_dpc_data_format),
    format_byte("misc_data_format", 4, lensunit_eeprom_get_misc_data_format,
                lensunit_eeprom_set_misc_data_format),
};

}  // namespace

std::span<const Field> all_fields() { return kFields; }

const Field *find_field(std::string_view name) { return find_by_name(kFields, name); }

std::string optics_names() {
    std::string names;
    // Stops at the first index without a name, so the names have to be numbered from 0 without
    // gaps.
    for (int index = 0; const char *name = get_optics_name(index); ++index) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

// The result is the error message, and nullopt means that the value is good. out.field is set
// before the check, so out is usable only after nullopt. It keeps a pointer to field, which must
// outlive it.
std::optional<std::string> check_assignment(const Field &field, std::string_view text,
                                            Assignment &out) {
    out.field = &field;
    switch (field.kind) {
        case FieldKind::Value16: {
            // -1 is within the range and passes, although it reads back as unset afterwards.
            auto value = parse_integer(text, INT16_MIN, INT16_MAX);
            if (!value) return "expected a whole number from -32768 to 32767";
            out.value = *value;
            return std::nullopt;
        }
        case FieldKind::FormatByte: {
            auto value = parse_integer(text, 1, field.limit);
            if (!value) return "expected a format from 1 to " + std::to_string(field.limit);
            out.value = *value;
            return std::nullopt;
        }
        case FieldKind::Text:
            // Compares bytes with the width including the null: for site_id, width 6, five bytes
            // pass and six are refused.
            if (text.size() >= static_cast<std::size_t>(field.limit)) {
                return "at most " + std::to_string(field.limit - 1) + " characters fit";
            }
            out.text = text;
            return std::nullopt;
        case FieldKind::Optics: {
            // A string_view need not end in a null, which the C string lookup needs, hence the
            // copy. A negative number means that the name is not known.
            std::string name(text);
            if (get_optics_number(name.c_str()) < 0)
                return "not an optics name; known: " + optics_names();
            out.text = name;
            return std::nullopt;
        }
    }
    return "unknown field kind";
}

// Expects an assignment that check_assignment accepted. The range was checked there, so the
// narrowing cast loses nothing. A setter result of 0 counts as success.
bool apply_assignment(const Assignment &assignment) {
    const Field &field = *assignment.field;
    switch (field.kind) {
        case FieldKind::Value16:
            return field.set_value(static_cast<int16_t>(assignment.value)) == 0;
        case FieldKind::FormatByte: return field.set_byte(static_cast<int>(assignment.value)) == 0;
        case FieldKind::Text:
        case FieldKind::Optics: return field.set_text(assignment.text.c_str()) == 0;
    }
    return false;
}

std::optional<std::string> field_text(const Field &field, uint16_t optics_index) {
    switch (field.kind) {
        case FieldKind::Value16: {
            int16_t value = field.get_value();
            if (value == kUnsetValue) return std::nullopt;
            return std::to_string(value);
        }
        case FieldKind::FormatByte: {
            uint8_t value = field.get_byte();
            if (value == kUnsetByte) return std::nullopt;
            return std::to_string(value);
        }
        case FieldKind::Text: {
            const char *value = field.get_text();
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        }
        case FieldKind::Optics: {
            const char *value = field.get_text();
            if (value != nullptr) return std::string(value);
            // Without a name, the raw index tells the two cases apart: 0xFFFF is unset, while an
            // index such as 200 gives "unknown (200)". For the other kinds optics_index is not
            // used.
            if (optics_index == kUnsetIndex) return std::nullopt;
            return "unknown (" + std::to_string(optics_index) + ")";
        }
    }
    return std::nullopt;
}

// Takes no optics index, so an optics value without a name becomes null just as an unset one does,
// where field_text can tell them apart.
nlohmann::json field_json(const Field &field) {
    switch (field.kind) {
        case FieldKind::Value16: {
            int16_t value = field.get_value();
            return value == kUnsetValue ? nlohmann::json(nullptr) : nlohmann::json(value);
        }
        case FieldKind::FormatByte: {
            uint8_t value = field.get_byte();
            return value == kUnsetByte ? nlohmann::json(nullptr) : nlohmann::json(value);
        }
        case FieldKind::Text:
        case FieldKind::Optics: {
            const char *value = field.get_text();
            // The null test has to come first, because a JSON string cannot be built from a null
            // pointer.
            return value == nullptr ? nlohmann::json(nullptr) : nlohmann::json(value);
        }
    }
    return nullptr;
}

}  // namespace lensunit::tool
