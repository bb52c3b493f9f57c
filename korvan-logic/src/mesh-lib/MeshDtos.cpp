/*
 * Describes the mesh's data types as constant tables, one schema per type, each naming the type
 * and listing its fields.
 */
#include "korvan-logic/mesh-lib/MeshDtos.h"

// The field's name is the member's own spelling, so renaming a member renames the field as well.
#define FIELD(Class, member) dto::MakeField<&Class::member>(#member)

namespace kesto::mesh::schema {

const dto::Schema& NeighborInfoDto::Describe()
{
    // Static, so the reference returned below stays valid after the call.
    static constexpr dto::Field fields[] = {
        FIELD(NeighborInfoDto, ip),
        FIELD(NeighborInfoDto, version),
    };
    static constexpr dto::Schema schema{"NeighborInfoDto", fields};
    return schema;
}

const dto::Schema& NeighborListDto::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(NeighborListDto, neighbors),
    };
    static constexpr dto::Schema schema{"NeighborListDto", fields};
    return schema;
}

const dto::Schema& StoreElementDto::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(StoreElementDto, key),
        FIELD(StoreElementDto, value),
        FIELD(StoreElementDto, seconds_since_last_modify),
    };
    static constexpr dto::Schema schema{"StoreElementDto", fields};
    return schema;
}

const dto::Schema& StoreElementsDto::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(StoreElementsDto, entries),
    };
    static constexpr dto::Schema schema{"StoreElementsDto", fields};
    return schema;
}

const dto::Schema& HashDto::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(HashDto, hash),
    };
    static constexpr dto::Schema schema{"HashDto", fields};
    return schema;
}
}  // namespace kesto::mesh::schema
