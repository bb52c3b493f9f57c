#pragma once

#include <string>

#include "kesto-utils/IJsonFile.h"

namespace korvan::user {

// A JSON document with no file behind it: writes succeed and keep nothing.
// For user managers that are not bound to the instrument's files.
class MemoryJsonFile : public kesto::IJsonFile {
public:
    void Reset() override {}
    Json::Value& GetJson() override { return document_; }
    bool Write() override { return true; }
    bool Flush() override { return true; }
    std::string GetPath() override { return "(memory)"; }
    std::string GetName() override { return "local-user-list.json"; }

private:
    Json::Value document_;
};

}  // namespace korvan::user
