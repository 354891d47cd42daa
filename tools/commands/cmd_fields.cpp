// SPDX-License-Identifier: MIT
// show, get and set: the named fields, and the whole picture of the image.
#include <cstdio>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "commands.h"
#include "field_change.h"
#include "fields.h"
#include "image_facts.h"
#include "output.h"
#include "param_snapshot.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// Carries out show, get and set on the parameter block's named fields, with show adding the
// header, data blocks and space of the whole image. show and get open a session, take one
// parameter snapshot and print it as text or as JSON, where unset values become null. set works in
// stages: it checks all the words, opens the session, requires a formatted image, carries out the
// assignments, and reports them only once the session has finished well. Field names are looked up
// through find_field, and the full listings walk all_fields().
constexpr uint16_t kUnsetOptics = 0xFFFF;
// Turned into null by marker_json for get; show's JSON gives the marker as the plain number
// instead, so there an unset one reads 65535.
constexpr uint16_t kUnsetMarker = 0xFFFF;
// The version of show --json's document; apply reads it.  Raised only when
// a member changes meaning or goes.
constexpr int kShowJsonFormat = 1;

const char *state_name(HeaderState state) {
    // No default label, so a compiler can warn when an enumerator is added without a name here. A
    // value that matches no case falls out of the switch and is called corrupt.
    switch (state) {
        case HeaderState::Formatted: return "formatted";
        case HeaderState::NotFormatted: return "not formatted";
        case HeaderState::Corrupt: return "corrupt";
    }
    return "corrupt";
}

nlohmann::json marker_json(uint16_t marker) {
    return marker == kUnsetMarker ? nlohmann::json(nullptr) : nlohmann::json(marker_name(marker));
}

nlohmann::json fields_json(const ParamSnapshot &snapshot) {
    nlohmann::json fields = nlohmann::json::object();
    // field_json gets only the field, not the snapshot; of the members built here, only
    // optics_index below is taken from the snapshot's block.
    for (const Field &field : all_fields()) fields[field.name] = field_json(field);
    // Set after the loop, so it would replace a field of the same name. An optics value of 3 is
    // written as 3, and 0xFFFF as null.
    fields["optics_index"] = snapshot.block.optics == kUnsetOptics
                                 ? nlohmann::json(nullptr)
                                 : nlohmann::json(snapshot.block.optics);
    return fields;
}

// Collects the names in the order of all_fields(). The array is there even when it is empty, so a
// reader need not test for the member.
nlohmann::json unterminated_json(const ParamSnapshot &snapshot) {
    nlohmann::json names = nlohmann::json::array();
    for (const Field &field : all_fields()) {
        if (text_unterminated(field, snapshot.block)) names.push_back(field.name);
    }
    return names;
}

// Keeps a missing value apart from a zero one: no value becomes null, while 0 stays the number 0.
nlohmann::json optional_json(const std::optional<uint32_t> &value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json show_json(const Session &session, const ImageFacts &facts,
                         const ParamSnapshot &snapshot) {
    nlohmann::json blocks = nlohmann::json::object();
    // Each block kind gets an entry, present or not. An absent block has size 0 and a null
    // checksum, yet keeps its offset as long as its header is not erased; a present block without
    // a checksum also gets null there.
    for (const BlockFacts &block : facts.blocks) {
        // An erased header's filler is no size or offset of a block.
        blocks[block.kind->name] = {
            {"present", block.present()},
            {"size", block.present() ? block.size : 0},
            {"offset", block.erased ? nlohmann::json(nullptr) : nlohmann::json(block.offset)},
            {"checksum", block.present() && block.checksum ? nlohmann::json(*block.checksum)
                                                           : nlohmann::json(nullptr)},
        };
    }
    // mcu_layout and mcu_marker tell the same thing twice, as a name and as the number read. The
    // problems list goes out next to the fields and blocks, so a corrupt header still gives a
    // complete document.
    return {
        {"format", kShowJsonFormat},
        {"bus", session.bus()},
        {"eeprom", session.path()},
        {"size", facts.total_size},
        {"source", session.source_name()},
        {"pending", session.changes_pending()},
        {"interrupted_commit", session.commit_interrupted()},
        {"header_version", version_text(facts.version)},
        {"layout", layout_name(facts.v2)},
        {"formatted", facts.formatted},
        {"header", state_name(facts.state)},
        {"problems", facts.problems},
        {"fields", fields_json(snapshot)},
        {"unterminated", unterminated_json(snapshot)},
        {"mcu_layout", marker_name(snapshot.marker())},
        {"mcu_marker", snapshot.marker()},
        {"blocks", blocks},
        {"bytes_in_use", facts.used},
        {"parameter_bytes_in_use", optional_json(facts.parameter_bytes())},
        {"bytes_free", facts.free_bytes()},
        {"user_size", facts.user_size},
    };
}

void print_blocks(const ImageFacts &facts) {
    std::printf("\nData blocks\n");
    for (const BlockFacts &block : facts.blocks) {
        if (!block.present()) {
            std::printf("  %-8s absent\n", block.kind->name);
            continue;
        }
        // The checksum text comes from the image and may hold any bytes, so it goes through
        // printable before it reaches the terminal. The temporary string lives until printf
        // returns, which makes the c_str() pointer valid for the call.
        std::printf("  %-8s %5u bytes at %-6u md5 %s\n", block.kind->name, block.size, block.offset,
                    block.checksum ? printable(*block.checksum).c_str() : "unset");
    }
}

// The size of a mirror that lies beside the part with another size than
// the part's, which no command but discard uses; -1 when there is none.
long long unusable_mirror_size(const Session &session) {
    struct stat info {};
    // With an image file there is no mirror to judge, and a mirror that stat cannot find counts as
    // none.
    if (session.image_mode() || ::stat(session.mirror().c_str(), &info) != 0) return -1;
    // An empty mirror file gives 0 and not -1, which is why print_source tests for >= 0. On a part
    // of 32768 bytes, a mirror of 16384 gives 16384 and one of 32768 gives -1.
    return info.st_size == static_cast<off_t>(session.total_size()) ? -1 : info.st_size;
}

// Where the values shown come from, and what to do about pending changes.
void print_source(const Session &session) {
    long long unusable = unusable_mirror_size(session);
    // The order of the cases matters: a mirror of the wrong size is dealt with before pending
    // changes, because the values shown are then the EEPROM's and not the mirror's.
    if (session.image_mode()) {
        std::printf("  shown as the image file holds it\n");
    } else if (unusable >= 0) {
        std::printf("  mirror %s holds %lld bytes, not the %u of the EEPROM: not used, shown as "
                    "the EEPROM holds them\n",
                    session.mirror().c_str(), unusable, session.total_size());
        if (advice_wanted()) std::printf("  '%s discard --yes' removes it\n", kToolName);
    } else if (session.changes_pending()) {
        std::printf("  mirror %s: holds changes not yet committed, shown here\n",
                    session.mirror().c_str());
        // While an interrupted commit's record is there, only a forced
        // discard drops them.
        if (advice_wanted()) {
            std::printf("  '%s commit' writes them to the EEPROM, '%s discard%s' drops them\n",
                        kToolName, kToolName, session.commit_interrupted() ? " --force" : "");
        }
    } else {
        std::printf(
            "  no changes pending: shown as the EEPROM holds them (in step with the EEPROM)\n");
    }
    // Stands outside the cases, so it is reached whichever of them described the source.
    session.print_commit_interrupted("  ");
}

void print_header_state(const ImageFacts &facts) {
    // A formatted header prints nothing. For a corrupt one the problems are listed, and print_show
    // still goes on to the blocks and the space.
    if (facts.state == HeaderState::NotFormatted) {
        if (advice_wanted()) {
            std::printf("  not formatted (run '%s format')\n", kToolName);
        } else {
            std::printf("  not formatted\n");
        }
    } else if (facts.state == HeaderState::Corrupt) {
        std::printf("  header corrupt, data kept as it is:\n");
        for (const std::string &problem : facts.problems) std::printf("    %s\n", problem.c_str());
    }
}

void print_space(const ImageFacts &facts) {
    std::printf("\nSpace\n");
    auto parameters = facts.parameter_bytes();
    // Without a count for the parameter block the text says "corrupt", where the JSON document has
    // null.
    std::string in_params = parameters ? std::to_string(*parameters) : "corrupt";
    // The casts fit the arguments to printf's conversions, whatever integer types the facts use.
    std::printf("  in use  %u bytes (blocks %llu, parameters %s)\n", facts.used,
                static_cast<unsigned long long>(facts.block_bytes()), in_params.c_str());
    std::printf("  free    %lld bytes a block can take, of %u user bytes\n",
                static_cast<long long>(facts.free_bytes()), facts.user_size);
}

void print_show(const Session &session, const ImageFacts &facts, const ParamSnapshot &snapshot) {
    std::printf("EEPROM %s\n", session.path().c_str());
    std::printf("  %u bytes on bus %d, header version %s, layout %s\n", facts.total_size,
                session.bus(), version_text(facts.version).c_str(), layout_name(facts.v2));
    print_source(session);
    print_header_state(facts);
    std::printf("\nParameter block\n");
    for (const Field &field : all_fields()) {
        std::printf("  %-20s %s\n", field.name, shown_value(field, snapshot.block).c_str());
    }
    std::printf("  %-20s %s\n", "mcu_layout", marker_name(snapshot.marker()).c_str());
    // The fields above are shown even for an unformatted image, but the block list and the space
    // figures rest on a header, so they are left out.
    if (facts.state == HeaderState::NotFormatted) return;
    print_blocks(facts);
    print_space(facts);
}

// Resolves FIELD names; a usage error for the first unknown one.
int resolve_fields(const std::vector<std::string> &names, std::vector<const Field *> &fields) {
    // Keeps the order and any repeats of the words given. After an error the vector still holds
    // the fields found before the bad name, so it is of use only when the status is success.
    for (const std::string &name : names) {
        const Field *field = find_field(name);
        if (field == nullptr) return usage_error("unknown field '%s'", printable(name).c_str());
        fields.push_back(field);
    }
    return kExitSuccess;
}

// Checks every FIELD=VALUE word; a usage error for the first bad one.
int check_assignments(const std::vector<std::string> &words, std::vector<Assignment> &out) {
    for (const std::string &word : words) {
        // Only the first '=' separates, so a value may hold more of them: "name=a=b" gives the
        // field "name" and the value "a=b". "name=" gives an empty value, the way to unset a
        // field.
        auto eq = word.find('=');
        if (eq == std::string::npos) {
            return usage_error("'%s' is not FIELD=VALUE (FIELD= unsets it)",
                               printable(word).c_str());
        }
        std::string name = word.substr(0, eq);
        const Field *field = find_field(name);
        if (field == nullptr) return usage_error("unknown field '%s'", printable(name).c_str());
        Assignment assignment;
        // A returned reason means refusal; otherwise the assignment has been filled in. The view
        // points into the word itself, which belongs to the invocation and outlives the
        // assignments made from it.
        if (auto reason =
                check_assignment(*field, std::string_view(word).substr(eq + 1), assignment)) {
            return usage_error("invalid value '%s' for %s: %s",
                               printable(word.substr(eq + 1)).c_str(), field->name,
                               reason->c_str());
        }
        out.push_back(std::move(assignment));
    }
    return kExitSuccess;
}

void report_set(const Invocation &invocation, const Session &session,
                const std::vector<Assignment> &assignments) {
    std::string names;
    nlohmann::json changed = nlohmann::json::array();
    // Builds the text list and the JSON array together, in command-line order; a field given twice
    // is named twice.
    for (const Assignment &assignment : assignments) {
        names += std::string(names.empty() ? "" : ", ") + assignment.field->name;
        changed.push_back(assignment.field->name);
    }
    if (invocation.options.json) {
        print_json(session.with_change_place({{"changed", changed}}, true));
        return;
    }
    std::printf("set %s in %s%s\n", names.c_str(), session.changed_place().c_str(),
                session.commit_hint().c_str());
}

}  // namespace

int run_show(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("show takes no arguments");
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    // Taken after open, and used for all the parameter values print_show prints, so they belong to
    // one moment.
    auto snapshot = take_param_snapshot();
    if (!snapshot) return session.finish(failure("cannot read the parameter block"));
    ImageFacts facts = read_image_facts(session.total_size());
    if (invocation.options.json) {
        print_json(show_json(session, facts, *snapshot));
    } else {
        print_show(session, facts, *snapshot);
    }
    return session.finish(kExitSuccess);
}

int run_get(const Invocation &invocation) {
    if (invocation.args.empty()) return usage_error("get needs a FIELD");
    std::vector<const Field *> fields;
    // Names are resolved before the session is opened, so a misspelt field ends the command
    // without the device being touched.
    if (int status = resolve_fields(invocation.args, fields); status != kExitSuccess) return status;
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    auto snapshot = take_param_snapshot();
    if (!snapshot) return session.finish(failure("cannot read the parameter block"));
    uint16_t marker = snapshot->marker();
    if (invocation.options.json) {
        // Keyed by name, so a field asked for twice appears once, and nlohmann::json sorts the
        // members by name. The text output keeps the order asked for and prints a line for each
        // word.
        nlohmann::json values = nlohmann::json::object();
        for (const Field *field : fields) {
            // The marker field is taken from the snapshot rather than through field_json, and is
            // null while unset.
            values[field->name] =
                field->kind == FieldKind::Marker ? marker_json(marker) : field_json(*field);
        }
        print_json(values);
    } else {
        for (const Field *field : fields) {
            std::string value = field->kind == FieldKind::Marker
                                    ? marker_name(marker)
                                    : shown_value(*field, snapshot->block);
            // The bare value without its name, so a script can use the line as it is.
            std::printf("%s\n", value.c_str());
        }
    }
    return session.finish(kExitSuccess);
}

int run_set(const Invocation &invocation) {
    if (invocation.args.empty()) return usage_error("set needs FIELD=VALUE");
    std::vector<Assignment> assignments;
    // All the words are checked before anything is opened: in "a=1 b=bad" the second word stops
    // the command with the first not set either.
    if (int status = check_assignments(invocation.args, assignments); status != kExitSuccess)
        return status;
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    ImageFacts facts = read_image_facts(session.total_size());
    if (int status = require_formatted(facts, session.target(), "no field can be set");
        status != kExitSuccess) {
        return session.finish(status);
    }
    for (const Assignment &assignment : assignments) {
        // Checked above, so the library refuses nothing here.
        if (!carry_out(assignment, session.mirror())) return session.finish(kExitFailure);
        // Told after each assignment and not once after the loop, so the session knows of the
        // changes made even when a later one fails.
        session.params_changed();
    }
    // Finished before anything is reported, so "set ..." is never printed for a change the session
    // could not complete.
    int status = session.finish(kExitSuccess);
    if (status != kExitSuccess) return status;
    for (const Assignment &assignment : assignments) note_minus_one(assignment);
    report_set(invocation, session, assignments);
    return kExitSuccess;
}

}  // namespace lensunit::tool
