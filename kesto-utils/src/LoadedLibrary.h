#pragma once

#include <dlfcn.h>

#include <optional>
#include <ostream>

#include "kesto-utils/Log.h"

namespace kesto::loaded {

// Opens a shared library by the name the linker would have recorded, for the
// rest of the process: what was made through it may live until the end, so it
// is never closed. Null (logged) when it cannot be opened.
inline void* Open(const char* soname)
{
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        LOG(ERROR) << "Unable to load " << soname << ": " << (reason != nullptr ? reason : "unknown reason");
    }
    return handle;
}

// Finds one function of an opened library (or of the libraries it depends on);
// false (logged) when it is missing.
template <typename Function>
bool Resolve(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) {
        LOG(ERROR) << "Shared library function " << name << " is missing";
        return false;
    }
    return true;
}

// One entry of a library's table: the name the library exports and the member
// of the table that holds its address.
template <typename Table, typename Function>
struct Symbol {
    const char* name;
    Function Table::*member;
};

// Spelled out for compilers that do not deduce an aggregate's arguments.
template <typename Table, typename Function>
Symbol(const char*, Function Table::*) -> Symbol<Table, Function>;

// Opens the library and fills a table with every symbol listed; nothing when
// the library or any one of them is missing (logged), so that a caller never
// holds a table with a hole in it.
template <typename Table, typename... Functions>
std::optional<Table> Load(const char* soname, Symbol<Table, Functions>... symbols)
{
    void* handle = Open(soname);
    if (handle == nullptr) {
        return std::nullopt;
    }
    Table table{};
    const bool complete = (Resolve(handle, symbols.name, table.*symbols.member) && ...);
    if (!complete) {
        return std::nullopt;
    }
    return table;
}

// The table of a library loaded on first use: the first caller loads it, any
// other thread asking meanwhile waits for that load, and the answer (the table,
// or null when it could not be loaded) stands for the rest of the process.
// Each table type belongs to one library and is asked for at one place.
template <typename Table, typename... Functions>
const Table* LoadOnce(const char* soname, Symbol<Table, Functions>... symbols)
{
    static const std::optional<Table> table = Load(soname, symbols...);
    return table ? &*table : nullptr;
}

}  // namespace kesto::loaded
