// SPDX-License-Identifier: MIT
#include "field_change.h"

#include "output.h"
#include "param_edit.h"

namespace lensunit::tool {

namespace {

constexpr uint16_t kUnsetMarker = 0xFFFF;

}  // namespace

bool carry_out(const Assignment &assignment, const std::string &mirror) {
    const Field &field = *assignment.field;
    if (field.kind == FieldKind::Marker) {
        return set_marker(assignment.unset ? kUnsetMarker : static_cast<uint16_t>(assignment.value),
                          mirror);
    }
    if (assignment.unset) return unset_field(field, mirror);
    if (apply_assignment(assignment)) return true;
    failure(from_library(ErrorKind::BadArgument), "the library refused %s", field.name);
    return false;
}

void note_minus_one(const Assignment &assignment) {
    if (!assignment.minus_one) return;
    note(
        "%s=-1 unsets the field: the part stores -1 as the bytes of an unset field, and it "
        "reads back as -1",
        assignment.field->name);
}

}  // namespace lensunit::tool
