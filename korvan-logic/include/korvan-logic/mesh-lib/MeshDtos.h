#pragma once

// The JSON bodies that instruments of one site exchange about their shared
// store. Every field is nullable and starts null; member names as written here.

#include <cstdint>
#include <string>

#include "korvan-logic/web/Dto.h"

// The API document's description of these bodies. The mesh reads and writes
// them with the types of MeshDto.h; the two sets live in separate namespaces
// so that their implicitly defined members never stand for each other.
namespace kesto::mesh::schema {

namespace dto = korvan::web::dto;

struct NeighborInfoDto {
    dto::String ip;
    dto::String version;
    static const dto::Schema& Describe();
};

struct NeighborListDto {
    dto::ListOf<NeighborInfoDto> neighbors;
    static const dto::Schema& Describe();
};

struct StoreElementDto {
    dto::String key;
    dto::String value;
    dto::Int64 seconds_since_last_modify;
    static const dto::Schema& Describe();
};

struct StoreElementsDto {
    dto::ListOf<StoreElementDto> entries;
    static const dto::Schema& Describe();
};

struct HashDto {
    dto::String hash;
    static const dto::Schema& Describe();
};
}  // namespace kesto::mesh::schema
