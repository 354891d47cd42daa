// SPDX-License-Identifier: MIT
#include "fields.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "find_by_name.h"
#include "json_text.h"
#include "lensunit_eeprom.h"
#include "numbers.h"
#include "output.h"

namespace lensunit::tool {

namespace {

constexpr uint16_t kUnsetIndex = 0xFFFF;
constexpr uint8_t kUnsetByte = 0xFF;
constexpr int16_t kUnsetValue = -1;
constexpr const char *kUnsetWord = "unset";

#define LENSUNIT_AT(member) \
    offsetof(lensunit_param_block, member), sizeof(lensunit_param_block::member)

Field value16(const char *name, std::size_t offset, std::size_t width, int16_t (*get)(),
              int32_t (*set)(int16_t)) {
    return Field{name,   FieldKind::Value16, 0, offset, width, get, set, nullptr, nullptr, nullptr,
                 nullptr};
}
Field text(const char *name, std::size_t offset, std::size_t width, const char *(*get)(),
           int32_t (*set)(const char *)) {
    return Field{name,
                 FieldKind::Text,
                 static_cast<int>(width),
                 offset,
                 width,
                 nullptr,
                 nullptr,
                 get,
                 set,
                 nullptr,
                 nullptr};
}
Field format_byte(const char *name, int highest, std::size_t offset, std::size_t width,
                  uint8_t (*get)(), int32_t (*set)(int)) {
    return Field{name,    FieldKind::FormatByte,
                 highest, offset,
                 width,   nullptr,
                 nullptr, nullptr,
                 nullptr, get,
                 set};
}

const std::array<Field, 13> kFields = {
    text("serialnumber", LENSUNIT_AT(serialnumber), lensunit_eeprom_get_serialnumber,
         lensunit_eeprom_set_serialnumber),
    text("front_serialnumber", LENSUNIT_AT(front_serialnumber),
         lensunit_eeprom_get_front_serialnumber, lensunit_eeprom_set_front_serialnumber),
    text("site_id", LENSUNIT_AT(site_id), lensunit_eeprom_get_site_id, lensunit_eeprom_set_site_id),
    Field{"optics", FieldKind::Optics, 0, LENSUNIT_AT(optics), nullptr, nullptr,
          lensunit_eeprom_get_optics, lensunit_eeprom_set_optics, nullptr, nullptr},
    value16("calib_temp", LENSUNIT_AT(calib_temp), lensunit_eeprom_get_calib_temp,
            lensunit_eeprom_set_calib_temp),
    value16("focus_offset", LENSUNIT_AT(focus_offset), lensunit_eeprom_get_focus_offset,
            lensunit_eeprom_set_focus_offset),
    value16("zoom_offset", LENSUNIT_AT(zoom_offset), lensunit_eeprom_get_zoom_offset,
            lensunit_eeprom_set_zoom_offset),
    value16("zoom1_offset", LENSUNIT_AT(zoom1_offset), lensunit_eeprom_get_zoom1_offset,
            lensunit_eeprom_set_zoom1_offset),
    value16("zoom2_offset", LENSUNIT_AT(zoom2_offset), lensunit_eeprom_get_zoom2_offset,
            lensunit_eeprom_set_zoom2_offset),
    value16("image_center_x", LENSUNIT_AT(image_center_x), lensunit_eeprom_get_image_center_x,
            lensunit_eeprom_set_image_center_x),
    value16("image_center_y", LENSUNIT_AT(image_center_y), lensunit_eeprom_get_image_center_y,
            lensunit_eeprom_set_image_center_y),
    format_byte("dpc_data_format", 3, LENSUNIT_AT(dpc_data_format),
                lensunit_eeprom_get_dpc_data_format, lensunit_eeprom_set_dpc_data_format),
    format_byte("misc_data_format", 4, LENSUNIT_AT(misc_data_format),
                lensunit_eeprom_get_misc_data_format, lensunit_eeprom_set_misc_data_format),
};

const Field kMarker{
    "mcu_layout", FieldKind::Marker, 0,      LENSUNIT_AT(mcu_led_marker), nullptr, nullptr, nullptr,
    nullptr,      nullptr,           nullptr};

#undef LENSUNIT_AT

bool has_control_character(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// The stored text, never read past the field's width.
std::optional<std::string> stored_text(const Field &field) {
    const char *value = field.get_text();
    if (value == nullptr) return std::nullopt;
    return std::string(value, strnlen(value, field.width));
}

std::string refused_number(std::string_view text, const std::string &expected) {
    std::string form = number_form_problem(text);
    return form.empty() ? "expected " + expected : form;
}

std::optional<std::string> check_text(const Field &field, std::string_view text, Assignment &out) {
    if (text.size() >= field.width) {
        return "at most " + std::to_string(field.width - 1) + " bytes fit";
    }
    if (has_control_character(text)) return "control characters are not allowed";
    // Stored, the word would read exactly like an unset field.
    if (text == kUnsetWord) {
        return std::string("the word 'unset' would read like an unset field; give ") + field.name +
               "= to unset it";
    }
    out.text = text;
    return std::nullopt;
}

}  // namespace

std::span<const Field> all_fields() { return kFields; }

const Field *find_field(std::string_view name) {
    if (name == kMarker.name) return &kMarker;
    return find_by_name(kFields, name);
}

const Field &marker_field() { return kMarker; }

std::string optics_names() {
    std::string names;
    for (int index = 0; const char *name = get_optics_name(index); ++index) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

std::optional<std::string> check_assignment(const Field &field, std::string_view text,
                                            Assignment &out) {
    out.field = &field;
    if (text.empty()) {
        out.unset = true;
        return std::nullopt;
    }
    switch (field.kind) {
        case FieldKind::Value16: {
            auto value = parse_integer(text, INT16_MIN, INT16_MAX);
            if (!value) return refused_number(text, "a whole number from -32768 to 32767");
            // The part stores -1 as the bytes of an unset field, so -1 unsets it.
            out.unset = *value == kUnsetValue;
            out.minus_one = out.unset;
            out.value = *value;
            return std::nullopt;
        }
        case FieldKind::FormatByte: {
            auto value = parse_integer(text, 1, field.limit);
            if (!value) {
                return refused_number(text, "a format from 1 to " + std::to_string(field.limit));
            }
            out.value = *value;
            return std::nullopt;
        }
        case FieldKind::Text: return check_text(field, text, out);
        case FieldKind::Optics: {
            std::string name(text);
            if (get_optics_number(name.c_str()) < 0)
                return "not an optics name; known: " + optics_names();
            out.text = name;
            return std::nullopt;
        }
        case FieldKind::Marker:
            if (text == "basic") {
                out.value = MCU_LAYOUT_BASIC;
            } else if (text == "extended") {
                out.value = MCU_LAYOUT_EXTENDED;
            } else {
                return "expected basic or extended";
            }
            return std::nullopt;
    }
    return "unknown field kind";
}

bool apply_assignment(const Assignment &assignment) {
    const Field &field = *assignment.field;
    switch (field.kind) {
        case FieldKind::Value16:
            return field.set_value(static_cast<int16_t>(assignment.value)) == 0;
        case FieldKind::FormatByte: return field.set_byte(static_cast<int>(assignment.value)) == 0;
        case FieldKind::Text:
        case FieldKind::Optics: return field.set_text(assignment.text.c_str()) == 0;
        case FieldKind::Marker: return false;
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
        case FieldKind::Text: return stored_text(field);
        case FieldKind::Optics: {
            const char *value = field.get_text();
            if (value != nullptr) return std::string(value);
            if (optics_index == kUnsetIndex) return std::nullopt;
            return "unknown (" + std::to_string(optics_index) + ")";
        }
        case FieldKind::Marker: return std::nullopt;
    }
    return std::nullopt;
}

bool text_unterminated(const Field &field, const lensunit_param_block &block) {
    if (field.kind != FieldKind::Text) return false;
    const auto *stored = reinterpret_cast<const unsigned char *>(&block) + field.offset;
    return stored[0] != kUnsetByte && std::memchr(stored, '\0', field.width) == nullptr;
}

std::string shown_value(const Field &field, const lensunit_param_block &block) {
    auto value = field_text(field, block.optics);
    if (!value) return kUnsetWord;
    if (field.kind != FieldKind::Text) return printable(*value);
    std::string text = printable(*value);
    if (value->empty() || *value == kUnsetWord) text = "\"" + text + "\"";
    if (text_unterminated(field, block)) text += " (unterminated)";
    return text;
}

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
        case FieldKind::Text: {
            auto value = stored_text(field);
            return value ? nlohmann::json(json_text(*value)) : nlohmann::json(nullptr);
        }
        case FieldKind::Optics: {
            const char *value = field.get_text();
            return value == nullptr ? nlohmann::json(nullptr) : nlohmann::json(value);
        }
        case FieldKind::Marker: return nullptr;
    }
    return nullptr;
}

}  // namespace lensunit::tool
