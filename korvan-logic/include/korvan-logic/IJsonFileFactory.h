#pragma once

#include <memory>
#include <string>

#include "kesto-utils/JsonFile.h"

namespace korvan {

// Hands out one shared JSON file object per file name.
class IJsonFileFactory {
public:
    virtual ~IJsonFileFactory() = default;
    // A configuration or state file, loaded from the search paths and written to
    // the writable one. quiet keeps its content out of the log. shape, given by
    // the file's owner at its first request, refuses documents of another shape
    // as damage (the backup is then taken).
    virtual std::shared_ptr<kesto::JsonFile> GetJsonFile(const std::string& name, bool quiet,
                                                         kesto::JsonFile::ShapeCheck shape = {}) = 0;
    // A read-only packaged file.
    virtual std::shared_ptr<kesto::JsonFile> GetResourceJsonFile(const std::string& name, bool quiet) = 0;
    // A new, empty file in the private temporary directory; every call a new object.
    virtual std::shared_ptr<kesto::JsonFile> CreateTemporaryJsonFile(const std::string& name) = 0;
};

}  // namespace korvan
