#pragma once

#include "korvan-logic/web/Dto.h"

// A table row names the member once: its JSON name is the member's own name.
#define FIELD(Class, member) dto::MakeField<&Class::member>(#member)
#define FIELD_DESCRIBED(Class, member, description) dto::MakeField<&Class::member>(#member, description)
// A member the document says is never null (Field::nullable).
#define FIELD_NOT_NULL(Class, member) dto::NotNull(dto::MakeField<&Class::member>(#member))
