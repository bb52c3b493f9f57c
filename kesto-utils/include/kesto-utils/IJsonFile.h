#pragma once

#include <string>

#include <json/value.h>

namespace kesto {

// A JSON document bound to a file.
class IJsonFile {
public:
    virtual ~IJsonFile() = default;
    // Parses the document again from the file it was last loaded from.
    virtual void Reset() = 0;
    // The document, to read and change in place; Write stores the changes.
    virtual Json::Value& GetJson() = 0;
    virtual bool Write() = 0;
    // Pushes the written file to the medium.
    virtual bool Flush() = 0;
    // Directory and file-name parts of the file in use.
    virtual std::string GetPath() = 0;
    virtual std::string GetName() = 0;
    // The file exists but neither it nor its backup could be used: its owner
    // must not read the empty document as "nothing stored yet".
    virtual bool IsDamaged() const { return false; }
    // The file was found damaged and given up, and nothing has replaced it
    // since: what stands on the medium under its name is that damage.
    virtual bool IsGivenUp() const { return false; }
};

}  // namespace kesto
