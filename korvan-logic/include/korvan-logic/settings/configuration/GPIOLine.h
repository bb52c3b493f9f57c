#pragma once

#include "korvan-logic/settings/configuration/ConfigurationBase.h"

namespace korvan::settings::configuration {

// One GPIO line: "Chip" and "Line", with the defaults of the line's place.
class GPIOLine : public ConfigurationBase {
public:
    GPIOLine() = default;
    GPIOLine(Json::Value& parent, const std::string& parentName, const std::string& key, unsigned defaultChip,
             unsigned defaultLine) :
        ConfigurationBase(BindSection(parent, parentName, key), ChildName(parentName, key)),
        defaultChip_(defaultChip),
        defaultLine_(defaultLine)
    {
    }

    unsigned GetChip() const { return GetUnsigned("Chip", defaultChip_); }
    unsigned GetLine() const { return GetUnsigned("Line", defaultLine_); }

private:
    unsigned defaultChip_ = 0;
    unsigned defaultLine_ = 0;
};

// A plain section bound under its parent.
class Section : public ConfigurationBase {
public:
    Section() = default;
    Section(Json::Value& parent, const std::string& parentName, const std::string& key, bool array = false) :
        ConfigurationBase(BindSection(parent, parentName, key, array), ChildName(parentName, key))
    {
    }
};

}  // namespace korvan::settings::configuration
