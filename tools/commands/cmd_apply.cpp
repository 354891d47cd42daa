// SPDX-License-Identifier: MIT
// apply: named fields set from a JSON object in the forms show --json
// prints, so that a calibration rig's output or another camera's show --json
// goes onto a part in one step.  Every key is checked before anything
// changes; all problems are reported, not just the first.

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_input.h"
#include "commands.h"
#include "field_change.h"
#include "fields.h"
#include "image_facts.h"
#include "json_input.h"
#include "json_text.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "param_snapshot.h"
#include "session.h"

namespace lensunit::tool {

namespace {

using nlohmann::json;

constexpr int kShowFormat = 1;
constexpr const char *kOpticsIndex = "optics_index";
constexpr const char *kMcuLayout = "mcu_layout";
constexpr uint16_t kUnsetMarker = 0xFFFF;

// show --json's members that describe the image and cannot be set.
constexpr std::array kShowMembers = {
    "format",      "bus",        "eeprom",       "size",   "header_version",
    "layout",      "formatted",  "mcu_layout",   "mcu_marker", "blocks",
    "bytes_in_use", "parameter_bytes_in_use", "bytes_free", "user_size", "fields",
    "source",      "pending",    "header",       "problems", "unterminated",
    "interrupted_commit", "unusable_mirror",
};

bool is_show_member(const std::string &key) {
    for (const char *member : kShowMembers) {
        if (key == member) return true;
    }
    return false;
}

// What stops a document from being applied, each under a stable code:
// unknown-key, unknown-field, read-only, duplicate-key, unsupported-format,
// wrong-type, bad-value.
struct Problem {
    std::string field;
    const char *code;
    std::string message;
};

struct Problems {
    std::vector<Problem> list;
    void add(const std::string &key, const char *code, const std::string &message) {
        list.push_back({key, code, message});
    }
};

// The fields object: a show --json document's "fields", or the object itself.
const json *fields_object(const json &document, Problems &problems) {
    if (!document.contains("fields")) {
        for (const auto &[key, value] : document.items()) {
            if (is_show_member(key) && key != kMcuLayout)
                problems.add(key, "read-only", "read-only: it describes the image");
        }
        return &document;
    }
    const json &format = document.contains("format") ? document["format"] : json(kShowFormat);
    if (format != json(kShowFormat)) {
        problems.add(
            "format", "unsupported-format",
            "unsupported: this tool reads show --json format " + std::to_string(kShowFormat));
    }
    for (const auto &[key, value] : document.items()) {
        if (!is_show_member(key))
            problems.add(key, "unknown-key", "unknown key in a show --json document");
    }
    const json &fields = document["fields"];
    if (!fields.is_object()) {
        problems.add("fields", "wrong-type", "expected an object");
        return nullptr;
    }
    return &fields;
}

// The JSON value as the text set would take, when its type is the one show
// --json prints for the field.
std::optional<std::string> value_text(const Field &field, const json &value) {
    if (field.kind == FieldKind::Text) {
        if (value.is_string()) return bytes_of_json_text(value.get<std::string>());
        return std::nullopt;
    }
    if (field.kind == FieldKind::Optics || field.kind == FieldKind::Marker) {
        if (value.is_string()) return value.get<std::string>();
        return std::nullopt;
    }
    if (value.is_number_integer()) return value.dump();
    return std::nullopt;
}

const char *expected_form(const Field &field) {
    if (field.kind == FieldKind::Marker) return "expected basic, extended or null";
    return field.kind == FieldKind::Text || field.kind == FieldKind::Optics
               ? "expected a string or null"
               : "expected a whole number or null";
}

// True while the field is unset, as null in get --json says.
bool unset_now(const Field &field) {
    if (field.kind != FieldKind::Marker) return field_json(field).is_null();
    auto snapshot = take_param_snapshot();
    return snapshot && snapshot->marker() == kUnsetMarker;
}

// optics_index is derived from optics: accepted only where it agrees.
void check_optics_index(const json &fields, Problems &problems) {
    const json &index = fields[kOpticsIndex];
    if (!fields.contains("optics")) {
        problems.add(kOpticsIndex, "read-only", "read-only: set optics by name");
        return;
    }
    const json &optics = fields["optics"];
    json expected = nullptr;
    if (optics.is_string()) {
        int32_t number = get_optics_number(optics.get<std::string>().c_str());
        if (number >= 0) expected = number;
    }
    if (index != expected) {
        problems.add(
            kOpticsIndex, "read-only",
            "read-only, and " + index.dump() + " does not agree with optics " + optics.dump());
    }
}

// Checks every key against the fields and their current values; fills the
// assignments of the values that change.
void check_fields(const json &fields, bool plain, std::vector<Assignment> &assignments,
                  Problems &problems) {
    for (const auto &[key, value] : fields.items()) {
        // Reported as read-only already; get --json's mcu_layout is a field.
        if (plain && is_show_member(key) && key != kMcuLayout) continue;
        if (key == kOpticsIndex) {
            check_optics_index(fields, problems);
            continue;
        }
        const Field *field = find_field(key);
        if (field == nullptr) {
            problems.add(key, "unknown-field", "unknown field");
            continue;
        }
        Assignment assignment;
        if (value.is_null()) {
            // null is how show --json prints an unset field: it unsets one.
            if (unset_now(*field)) continue;
            check_assignment(*field, "", assignment);
            assignments.push_back(std::move(assignment));
            continue;
        }
        auto text = value_text(*field, value);
        if (!text) {
            problems.add(key, "wrong-type",
                         std::string(expected_form(*field)) + ", not " + value.dump());
            continue;
        }
        if (auto reason = check_assignment(*field, *text, assignment)) {
            problems.add(key, "bad-value", "invalid value " + value.dump() + ": " + *reason);
            continue;
        }
        assignments.push_back(std::move(assignment));
    }
}

void add_duplicates(const JsonInput &input, Problems &problems) {
    for (const std::string &key : input.duplicate_keys) {
        problems.add(key, "duplicate-key", "given more than once in one object");
    }
}

// Each problem as a note, then the refusal; with --json one error with the
// problems as a list.
int refuse(const Problems &problems, const std::string &source) {
    std::string text =
        count_of(problems.list.size(), "problem") + " in " + source + ": nothing changed";
    nlohmann::json list = nlohmann::json::array();
    for (const Problem &problem : problems.list) {
        list.push_back(
            {{"field", problem.field}, {"code", problem.code}, {"message", problem.message}});
        if (!json_messages()) {
            note("%s: %s", printable(problem.field).c_str(), problem.message.c_str());
        }
    }
    return failure_with(ErrorKind::BadInput, text, {{"problems", list}});
}

std::string source_name(const std::string &name) { return name == "-" ? "standard input" : name; }

}  // namespace

int run_apply(const Invocation &invocation) {
    if (invocation.args.size() != 1) return usage_error("apply needs one FILE (- for standard input)");
    const std::string &name = invocation.args[0];
    auto text = take_input(name, InputSource::RegularFile, "a JSON document");
    if (!text) return exit_status(last_failure_kind());
    auto input = parse_json_object(*text, source_name(name));
    if (!input) return kExitUsage;
    const json &document = input->document;

    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    if (!read_image_facts(session.total_size()).formatted) {
        return session.finish(failure(ErrorKind::NotFormatted,
                                      "%s is not formatted; run '%s format' first",
                                      session.target().c_str(), kToolName));
    }
    Problems problems;
    add_duplicates(*input, problems);
    std::vector<Assignment> assignments;
    if (const json *fields = fields_object(document, problems)) {
        check_fields(*fields, fields == &document, assignments, problems);
    }
    if (!problems.list.empty()) return session.finish(refuse(problems, source_name(name)));
    for (const Assignment &assignment : assignments) {
        if (!carry_out(assignment, session.mirror())) return session.finish(kExitFailure);
    }
    if (!assignments.empty()) session.params_changed();
    json applied = json::object();
    for (const Assignment &assignment : assignments) {
        applied[assignment.field->name] = field_json(*assignment.field);
    }
    int status = session.finish(kExitSuccess);
    if (status != kExitSuccess) return status;
    for (const Assignment &assignment : assignments) note_minus_one(assignment);
    if (invocation.options.json) {
        print_json({{"file", name}, {"applied", applied}});
        return kExitSuccess;
    }
    std::string into = session.image_mode() ? "the image file " + session.path()
                                            : "the mirror of " + session.node();
    std::printf("applied %s from %s to %s", count_of(assignments.size(), "field").c_str(),
                source_name(name).c_str(), into.c_str());
    if (!assignments.empty()) std::printf("%s", session.commit_hint().c_str());
    std::printf("\n");
    for (const auto &[field, value] : applied.items()) {
        std::printf("  %-20s %s\n", field.c_str(),
                    value.is_string() ? printable(value.get<std::string>()).c_str()
                    : value.is_null() ? "unset"
                                      : value.dump().c_str());
    }
    return kExitSuccess;
}

}  // namespace lensunit::tool
