#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/SecretSettingsSchema.h"
#include "korvan-logic/settings/SettingsConverter.h"
#include "korvan-logic/settings/SettingsSchema.h"

namespace korvan {

// The instrument's two settings trees, public ("Settings") and secret
// ("SecretSettings"), each bound to its values file and its validation twin.
// Built with every default and loaded once at construction; saved on request.
// Carries out the approval step and switches approval on at login and off at
// logout. Main loop only. Created with std::make_shared and never moved: the
// schemas keep the addresses of its signals.
class SettingsRepository {
public:
    // The member of its values file that holds each tree.
    static constexpr const char* kSettingsNode = "Settings";
    static constexpr const char* kSecretSettingsNode = "SecretSettings";
    // Shape checks of the two values files: the tree's object and the save
    // stamps, nothing else.
    static std::string CheckSettingsShape(const Json::Value& document);
    static std::string CheckSecretSettingsShape(const Json::Value& document);

    // The key of a public setting, after its change has been audited.
    kesto::Signal<std::string> settingChanged;
    kesto::Signal<std::string> secretSettingChanged;
    // After an approval entry, once no change of the tree waits any more.
    kesto::Signal<> settingsValidated;
    kesto::Signal<> secretSettingsValidated;

    SettingsRepository(std::shared_ptr<SettingsConverter> publicConverter,
                       std::shared_ptr<SettingsConverter> secretConverter,
                       std::shared_ptr<report::IAudittrailWriter> writer, std::shared_ptr<kesto::IMainloop> mainloop);
    SettingsRepository(const SettingsRepository&) = delete;
    SettingsRepository& operator=(const SettingsRepository&) = delete;

    kesto::SettingsNode& GetSettings();
    kesto::SettingsNode& GetSecretSettings();
    // Deep copies of the trees.
    kesto::SettingsNode GetSettingsCopy() const;
    kesto::SettingsNode GetSecretSettingsCopy() const;
    Json::Value& GetSettingsJson();
    Json::Value& GetSecretSettingsJson();

    // A top-level element of the public or secret tree ("Language" as
    // kesto::SettingsValue<std::string>, "Volumes" as SettingsSchema::VolumeList),
    // or null for an unknown key or another type.
    template <typename T>
    T* FindSetting(const std::string& key) const
    {
        return schema_.Find<T>(key);
    }
    template <typename T>
    T* FindSecretSetting(const std::string& key) const
    {
        return secretSchema_.Find<T>(key);
    }

    bool SaveSettings();
    bool SaveSecretSettings();
    void LoadSettings();
    void LoadSecretSettings();

    // Writes json into the element the path names (the whole tree for an empty
    // path), all or nothing: the change is tried and saved on a copy of the
    // tree first, and the tree takes it, with its change entries, only once it
    // is on the medium. False when the file could not be written; a value the
    // element cannot take throws the tree's conversion error. Either way the
    // tree is left as it was.
    bool WriteSettings(const kesto::SettingsPath& path, const Json::Value& json);
    bool WriteSecretSettings(const kesto::SettingsPath& path, const Json::Value& json);

    // Accept or reject the waiting change of the element the path names, or of
    // the whole tree for an empty path or a first key "" or "*", in the same
    // way: the decision is taken, and audited, only once the tree as it will
    // be is on the medium. A path that names no element, or a file that could
    // not be written, is refused (false, logged) and nothing changes.
    bool AcceptSettingsChange(const std::vector<std::string>& path, const std::string& approver);
    bool RejectSettingsChange(const std::vector<std::string>& path, const std::string& approver);
    bool AcceptSecretSettingsChange(const std::vector<std::string>& path, const std::string& approver);
    bool RejectSecretSettingsChange(const std::vector<std::string>& path, const std::string& approver);

    // At login: approval on for both trees when "ValidationEnforced" is true.
    void EnableValidation();
    // At logout: approval off for both trees; waiting changes keep waiting.
    void DisableValidation();
    bool HasUnvalidatedSettingsChange() const;

private:
    enum class Decision { kAccept, kReject };
    static bool Decide(kesto::SettingsNode& tree, const std::vector<std::string>& path, const std::string& approver,
                       Decision decision);
    // Carries out change on a copy of root that announces nothing, saves the
    // copy through converter and, once saved, carries change out on root itself.
    static bool ChangeOnceSaved(kesto::SettingsNode& root, const char* node, SettingsConverter& converter,
                                const std::function<bool(kesto::SettingsNode&)>& change);

    std::shared_ptr<SettingsConverter> publicConverter_;
    std::shared_ptr<SettingsConverter> secretConverter_;
    SettingsSchema schema_;
    SecretSettingsSchema secretSchema_;
    kesto::SettingsNode root_;
    kesto::SettingsNode secretRoot_;
};

}  // namespace korvan
