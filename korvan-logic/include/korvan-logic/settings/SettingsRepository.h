#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/Enums.h"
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

    // What a change brings to the one guard of the approved side. While
    // approval is on, the approved values move only on an approval by a
    // system administrator who gave the password again, or on a restore over
    // an approved side that could not be read (the repository checks that
    // itself); every other change leaves them as they are or is refused.
    struct Grant {
        enum class Ground { kNone, kApproval, kApprovedSideUnread };
        Ground ground = Ground::kNone;
        std::optional<kesto::UserType> approverType;
        bool passwordGivenAgain = false;

        static Grant None() { return {}; }
        static Grant Approval(std::optional<kesto::UserType> approverType, bool passwordGivenAgain)
        {
            return {Ground::kApproval, approverType, passwordGivenAgain};
        }
        static Grant ApprovedSideUnread() { return {Ground::kApprovedSideUnread, std::nullopt, false}; }
    };
    static constexpr const char* kRestoredText = "Settings restored";
    static constexpr const char* kDroppedText = "Waiting settings change dropped by a restore";
    static constexpr const char* kApprovedFromBackupText = "Approved value taken from the settings backup";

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
    // Every approved value of the public tree, as the approval leaves them:
    // a waiting change's approved value in its place.
    Json::Value GetApprovedSettings() const;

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
    // be is on the medium. A path that names no element, a grant the guard
    // refuses, or a file that could not be written, is refused (false,
    // logged) and nothing changes.
    bool AcceptSettingsChange(const std::vector<std::string>& path, const std::string& approver, const Grant& grant);
    bool RejectSettingsChange(const std::vector<std::string>& path, const std::string& approver, const Grant& grant);
    bool AcceptSecretSettingsChange(const std::vector<std::string>& path, const std::string& approver,
                                    const Grant& grant);
    bool RejectSecretSettingsChange(const std::vector<std::string>& path, const std::string& approver,
                                    const Grant& grant);

    // Takes a settings backup's values into the public tree: every setting
    // the backup holds takes its value, every other one its shipped value.
    // While approval is on they wait for approval like any change: the
    // changes that waited before are dropped (a row each) and the approved
    // side stays. Where the approved side could not be read (the validation
    // file or the values file found damaged), the backup's approved side
    // (backupApproved: its values with its validation document's approved
    // values; null for a backup without one, whose values then stand
    // approved) takes its place, under the approved values that were read,
    // with a row per approved value set. Saved before the tree takes it;
    // false when the file could not be written, and nothing changed.
    bool RestoreSettings(const Json::Value& backupValues, const std::optional<Json::Value>& backupApproved);
    // Whether the approved side of the public tree could not be read at
    // load (its validation file or its values file damaged with its backup),
    // until a save.
    bool IsApprovedSideUnread() const { return approvedSideUnread_; }

    // At login: approval on for both trees when "ValidationEnforced" is true.
    void EnableValidation();
    // At logout: approval off for both trees; waiting changes keep waiting.
    void DisableValidation();
    // When the approved "ValidationEnforced" changes: approval of the public
    // tree follows it, but only while a login holds approval: with nobody
    // logged in (userless mode included) nobody could decide what waits.
    void FollowEnforcement();
    bool HasUnvalidatedSettingsChange() const;

private:
    enum class Decision { kAccept, kReject };
    static bool Decide(kesto::SettingsNode& tree, const std::vector<std::string>& path, const std::string& approver,
                       Decision decision);
    // The one guard: whether grant lets a change move the approved side.
    bool MayChangeApprovedSide(const Grant& grant) const;
    // Every change of a tree passes here: change is carried out on a copy of
    // root that announces nothing; a copy whose approved side moved while
    // approval is on is refused unless the guard lets grant pass; else the
    // copy is saved through converter and, once saved, change is carried out
    // on root itself.
    bool ChangeOnceSaved(kesto::SettingsNode& root, const char* node, SettingsConverter& converter,
                         const Grant& grant, const std::function<bool(kesto::SettingsNode&)>& change);
    // Whether approval is switched on for root, one of the two trees.
    bool IsApprovalOn(const kesto::SettingsNode& root) const;

    std::shared_ptr<SettingsConverter> publicConverter_;
    std::shared_ptr<SettingsConverter> secretConverter_;
    SettingsSchema schema_;
    SecretSettingsSchema secretSchema_;
    kesto::SettingsNode root_;
    kesto::SettingsNode secretRoot_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    // The public tree as shipped, before any file was read.
    Json::Value shipped_;
    bool approvedSideUnread_ = false;
    // While approvedSideUnread_: the approved values that were read at load
    // all the same (the validation file's, over a damaged values file).
    Json::Value approvedSideRead_;
    // Between a login's EnableValidation and the logout's DisableValidation.
    bool loginHoldsApproval_ = false;
};

}  // namespace korvan
