#pragma once

#include <string>
#include <vector>

namespace korvan::report {

// The text parameter of a settings-change entry: the value template, "^", the old
// value text, "^" and the new value text. A value text may itself hold "^" (an
// instrument label, an address, a network name), so every "\" and "^" inside the
// three parts is written with a "\" before it; splitting undoes that, and a field
// of the entry can never move into its neighbour.
inline std::string EscapeAuditField(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '^') {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return escaped;
}

inline std::string JoinSettingChangeParameter(const std::string& valueTemplate, const std::string& oldValue,
                                              const std::string& newValue)
{
    return EscapeAuditField(valueTemplate) + "^" + EscapeAuditField(oldValue) + "^" + EscapeAuditField(newValue);
}

// The fields of a joined parameter, unescaped, in order. Only a backslash
// before a backslash or a "^" is an escape; any other backslash stands for
// itself, so entries written before values were escaped read as they did.
inline std::vector<std::string> SplitAuditParameter(const std::string& parameter)
{
    std::vector<std::string> fields(1);
    for (std::string::size_type i = 0; i < parameter.size(); ++i) {
        const char c = parameter[i];
        if (c == '\\' && i + 1 < parameter.size() && (parameter[i + 1] == '\\' || parameter[i + 1] == '^')) {
            fields.back().push_back(parameter[++i]);
        } else if (c == '^') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

}  // namespace korvan::report
