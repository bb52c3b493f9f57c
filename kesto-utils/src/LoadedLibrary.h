#pragma once

#include <dlfcn.h>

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

}  // namespace kesto::loaded
