#pragma once

#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-settings/SettingsBase.h"
#include "kesto-settings/SettingsErrors.h"
#include "kesto-utils/IMainloop.h"

namespace kesto {

// A fixed-length, ordered list of settings values of one type (T is the element
// type, a SettingsValue instance). The schema appends its elements once; nothing
// reading JSON changes the length. Approval belongs to the elements alone.
//
// Paths: an empty path or an empty first key addresses the whole list; any other
// first key must be a decimal index below the length. A key that is not one
// (paths come from outside) addresses nothing: Contains answers false and the
// other by-path operations do nothing.
template <typename T>
class SettingsList : public SettingsBase {
public:
    explicit SettingsList(std::shared_ptr<IMainloop> mainloop) : _prototype(std::move(mainloop)) {}

    SettingsList(const SettingsList& other) : _prototype(other._prototype)
    {
        _data.reserve(other._data.size());
        for (const T& element : other._data) {
            _data.push_back(CloneOf(element));
        }
    }
    SettingsList& operator=(const SettingsList&) = delete;

    // The pattern every appended element is cloned from; never part of the list.
    T& GetPrototype() { return _prototype; }

    // References to elements stay valid until the next AppendElement.
    T& AppendElement()
    {
        _data.push_back(CloneOf(_prototype));
        return _data.back();
    }

    T& GetElement(std::size_t index)
    {
        assert(index < _data.size());
        if (index >= _data.size()) {
            std::abort();
        }
        return _data[index];
    }

    const std::vector<T>& GetElements() const { return _data; }

    std::shared_ptr<SettingsBase> Clone() const override { return std::make_shared<SettingsList>(*this); }

    bool HasUnvalidatedChange() const override
    {
        for (const T& element : _data) {
            if (element.HasUnvalidatedChange()) {
                return true;
            }
        }
        return false;
    }

    void AcceptChange(const std::string& user) override
    {
        for (T& element : _data) {
            element.AcceptChange(user);
        }
    }
    void AcceptChange(const SettingsPath& path, const std::string& user) override
    {
        if (IsWholeListPath(path)) {
            AcceptChange(user);
        } else if (T* element = Find(path)) {
            element->AcceptChange(Rest(path), user);
        }
    }

    void RejectChange(const std::string& user) override
    {
        for (T& element : _data) {
            element.RejectChange(user);
        }
    }
    void DropChange() override
    {
        for (T& element : _data) {
            element.DropChange();
        }
    }
    void RejectChange(const SettingsPath& path, const std::string& user) override
    {
        if (IsWholeListPath(path)) {
            RejectChange(user);
        } else if (T* element = Find(path)) {
            element->RejectChange(Rest(path), user);
        }
    }

    void EnableValidation() override
    {
        for (T& element : _data) {
            element.EnableValidation();
        }
    }
    void DisableValidation() override
    {
        for (T& element : _data) {
            element.DisableValidation();
        }
    }
    void EnableSignals() override
    {
        for (T& element : _data) {
            element.EnableSignals();
        }
    }
    void DisableSignals() override
    {
        for (T& element : _data) {
            element.DisableSignals();
        }
    }

    void FromJson(const Json::Value& json) override
    {
        LoadElements(json, [](T& element, const Json::Value& entry) { element.FromJson(entry); });
    }
    void ValidatedValueFromJson(const Json::Value& json) override
    {
        LoadElements(json, [](T& element, const Json::Value& entry) { element.ValidatedValueFromJson(entry); });
    }
    void FromJson(const SettingsPath& path, const Json::Value& json) override
    {
        if (IsWholeListPath(path)) {
            FromJson(json);
        } else if (T* element = Find(path)) {
            element->FromJson(Rest(path), json);
        }
    }
    void ValidatedValueFromJson(const SettingsPath& path, const Json::Value& json) override
    {
        if (IsWholeListPath(path)) {
            ValidatedValueFromJson(json);
        } else if (T* element = Find(path)) {
            element->ValidatedValueFromJson(Rest(path), json);
        }
    }

    void ToJson(Json::Value& json) const override
    {
        for (Json::ArrayIndex i = 0; i < _data.size(); ++i) {
            _data[i].ToJson(json[i]);
        }
    }
    void ValidatedValueToJson(Json::Value& json) const override
    {
        for (Json::ArrayIndex i = 0; i < _data.size(); ++i) {
            if (_data[i].HasUnvalidatedChange()) {
                // Entries before a written one exist as nulls, as in a parsed array.
                if (!json.isValidIndex(i)) {
                    json.resize(i + 1);
                }
                _data[i].ValidatedValueToJson(json[i]);
            }
        }
    }
    void ToJson(const SettingsPath& path, Json::Value& json) const override
    {
        if (IsWholeListPath(path)) {
            ToJson(json);
        } else if (const T* element = Find(path)) {
            element->ToJson(Rest(path), json);
        }
    }
    void ValidatedValueToJson(const SettingsPath& path, Json::Value& json) const override
    {
        if (IsWholeListPath(path)) {
            ValidatedValueToJson(json);
        } else if (const T* element = Find(path)) {
            element->ValidatedValueToJson(Rest(path), json);
        }
    }

    bool Contains(const SettingsPath& path) const override
    {
        if (IsWholeListPath(path)) {
            return true;
        }
        const T* element = Find(path);
        return element != nullptr && element->Contains(Rest(path));
    }

private:
    static T CloneOf(const T& element)
    {
        const std::shared_ptr<SettingsBase> clone = element.Clone();
        return T(static_cast<const T&>(*clone));
    }

    static bool IsWholeListPath(const SettingsPath& path) { return path.empty() || path.front().empty(); }

    static SettingsPath Rest(const SettingsPath& path) { return SettingsPath(path.begin() + 1, path.end()); }

    // The index a key names: decimal digits only, nothing else.
    static std::optional<std::size_t> ParseIndex(const std::string& key)
    {
        std::size_t index = 0;
        const char* end = key.data() + key.size();
        const auto [stop, error] = std::from_chars(key.data(), end, index);
        if (error != std::errc() || stop != end || key.empty() || key.front() < '0' || key.front() > '9') {
            return std::nullopt;
        }
        return index;
    }

    const T* Find(const SettingsPath& path) const
    {
        const std::optional<std::size_t> index = ParseIndex(path.front());
        if (!index || *index >= _data.size()) {
            return nullptr;
        }
        return &_data[*index];
    }
    T* Find(const SettingsPath& path) { return const_cast<T*>(static_cast<const SettingsList&>(*this).Find(path)); }

    template <typename Load>
    void LoadElements(const Json::Value& json, Load load)
    {
        if (_data.empty() || json.isNull()) {
            return;
        }
        // The JSON library refuses an indexed read of anything but an array before
        // any element changes.
        (void)json[Json::ArrayIndex{0}];
        detail::FirstError error;
        for (Json::ArrayIndex i = 0; i < _data.size(); ++i) {
            const Json::Value& entry = json.isValidIndex(i) ? json[i] : Json::Value::nullSingleton();
            if (!entry.isNull()) {
                error.Run([&] { load(_data[i], entry); });
            }
        }
        error.Rethrow();
    }

    std::vector<T> _data;
    T _prototype;
};

}  // namespace kesto
