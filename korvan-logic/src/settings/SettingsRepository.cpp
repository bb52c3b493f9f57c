#include "korvan-logic/settings/SettingsRepository.h"

#include <json/writer.h>

#include "kesto-settings/SettingsSerializer.h"
#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/Log.h"

namespace korvan {

namespace {

std::string PathText(const std::vector<std::string>& path)
{
    std::string text;
    for (const std::string& key : path) {
        text += (text.empty() ? "" : "/") + key;
    }
    return text;
}

bool IsWholeTree(const std::vector<std::string>& path)
{
    return path.empty() || path.front().empty() || path.front() == "*";
}

// over on base: objects member by member, lists element by element, where a
// null of over keeps what base has; anything else over has wins.
Json::Value Overlaid(const Json::Value& base, const Json::Value& over)
{
    if (over.isNull()) {
        return base;
    }
    Json::Value merged = base;
    if (base.isObject() && over.isObject()) {
        for (const std::string& name : over.getMemberNames()) {
            merged[name] = Overlaid(base[name], over[name]);
        }
        return merged;
    }
    if (base.isArray() && over.isArray()) {
        for (Json::ArrayIndex i = 0; i < over.size(); ++i) {
            merged[i] = Overlaid(base.isValidIndex(i) ? base[i] : Json::Value(), over[i]);
        }
        return merged;
    }
    return over;
}

Json::Value ValuesOf(const kesto::SettingsNode& tree)
{
    Json::Value values;
    tree.ToJson(values);
    return values;
}

// Every approved value: the tree gives those of its waiting changes alone.
Json::Value ApprovedOf(const kesto::SettingsNode& tree)
{
    Json::Value waiting;
    tree.ValidatedValueToJson(waiting);
    return Overlaid(ValuesOf(tree), waiting);
}

// The top-level keys whose elements differ between two documents of a tree.
std::vector<std::string> KeysThatDiffer(const Json::Value& one, const Json::Value& other)
{
    std::vector<std::string> keys;
    for (const std::string& name : one.getMemberNames()) {
        if (one[name] != other[name]) {
            keys.push_back(name);
        }
    }
    return keys;
}

// Leaves a tree's validation switched as it found it.
class ValidationAsFound {
public:
    ValidationAsFound(kesto::SettingsNode& tree, bool on) : tree_(tree), on_(on) {}
    ~ValidationAsFound() { on_ ? tree_.EnableValidation() : tree_.DisableValidation(); }
    ValidationAsFound(const ValidationAsFound&) = delete;
    ValidationAsFound& operator=(const ValidationAsFound&) = delete;

private:
    kesto::SettingsNode& tree_;
    bool on_;
};


}  // namespace

std::string SettingsRepository::CheckSettingsShape(const Json::Value& document)
{
    return kesto::JsonSettingsDeserializer::CheckValuesShape(document, kSettingsNode);
}

std::string SettingsRepository::CheckSecretSettingsShape(const Json::Value& document)
{
    return kesto::JsonSettingsDeserializer::CheckValuesShape(document, kSecretSettingsNode);
}

SettingsRepository::SettingsRepository(std::shared_ptr<SettingsConverter> publicConverter,
                                       std::shared_ptr<SettingsConverter> secretConverter,
                                       std::shared_ptr<report::IAudittrailWriter> writer,
                                       std::shared_ptr<kesto::IMainloop> mainloop) :
    settingChanged(mainloop),
    secretSettingChanged(mainloop),
    settingsValidated(mainloop),
    secretSettingsValidated(mainloop),
    publicConverter_(std::move(publicConverter)),
    secretConverter_(std::move(secretConverter)),
    schema_(writer),
    secretSchema_(writer),
    root_(mainloop),
    secretRoot_(mainloop),
    writer_(std::move(writer))
{
    // Every default is in place before a file is read; loading runs with the
    // change signals off, so it writes nothing to the audit trail.
    schema_.Build(root_.AddNode(kSettingsNode));
    schema_.SetChangedSignal(&settingChanged);
    schema_.SetValidatedSignal(&settingsValidated);
    schema_.SetMainloop(mainloop);
    secretSchema_.Build(secretRoot_.AddNode(kSecretSettingsNode));
    secretSchema_.SetChangedSignal(&secretSettingChanged);
    secretSchema_.SetValidatedSignal(&secretSettingsValidated);
    secretSchema_.SetMainloop(mainloop);
    GetSettings().ToJson(shipped_);
    LoadSettings();
    LoadSecretSettings();
    // The approved side lives in two files: the validation file holds the
    // approved values of the changes that waited, the values file those of
    // every other setting. Either file found damaged leaves approved values
    // unread; over a damaged values file alone, those the validation file
    // holds were read and stay.
    approvedSideUnread_ = publicConverter_->IsValidationFileDamaged() || publicConverter_->IsValuesFileDamaged();
    if (approvedSideUnread_ && !publicConverter_->IsValidationFileDamaged()) {
        const Json::Value waited = publicConverter_->ApprovedValuesTheValidationFileHolds();
        approvedSideRead_ = waited.isObject() ? waited[kSettingsNode] : Json::Value();
    }
}

kesto::SettingsNode& SettingsRepository::GetSettings()
{
    return root_[kSettingsNode];
}

kesto::SettingsNode& SettingsRepository::GetSecretSettings()
{
    return secretRoot_[kSecretSettingsNode];
}

kesto::SettingsNode SettingsRepository::GetSettingsCopy() const
{
    return root_[kSettingsNode];
}

kesto::SettingsNode SettingsRepository::GetSecretSettingsCopy() const
{
    return secretRoot_[kSecretSettingsNode];
}

Json::Value& SettingsRepository::GetSettingsJson()
{
    return publicConverter_->GetJson();
}

Json::Value& SettingsRepository::GetSecretSettingsJson()
{
    return secretConverter_->GetJson();
}

Json::Value SettingsRepository::GetApprovedSettings() const
{
    return ApprovedOf(root_[kSettingsNode]);
}

bool SettingsRepository::SaveSettings()
{
    if (!publicConverter_->Serialize(root_)) {
        return false;
    }
    approvedSideUnread_ = false;
    approvedSideRead_ = Json::Value();
    return true;
}

bool SettingsRepository::SaveSecretSettings()
{
    return secretConverter_->Serialize(secretRoot_);
}

void SettingsRepository::LoadSettings()
{
    publicConverter_->Deserialize(root_);
}

void SettingsRepository::LoadSecretSettings()
{
    secretConverter_->Deserialize(secretRoot_);
}

bool SettingsRepository::Decide(kesto::SettingsNode& tree, const std::vector<std::string>& path,
                                const std::string& approver, Decision decision)
{
    if (IsWholeTree(path)) {
        decision == Decision::kAccept ? tree.AcceptChange(approver) : tree.RejectChange(approver);
        return true;
    }
    if (!tree.Contains(path)) {
        LOG(ERROR) << "Settings not found: " << PathText(path);
        return false;
    }
    decision == Decision::kAccept ? tree.AcceptChange(path, approver) : tree.RejectChange(path, approver);
    return true;
}

bool SettingsRepository::MayChangeApprovedSide(const Grant& grant) const
{
    switch (grant.ground) {
    case Grant::Ground::kApproval:
        return grant.approverType == kesto::UserType::kSysAdmin && grant.passwordGivenAgain;
    case Grant::Ground::kApprovedSideUnread:
        return approvedSideUnread_;
    case Grant::Ground::kNone:
        break;
    }
    return false;
}

bool SettingsRepository::IsApprovalOn(const kesto::SettingsNode& root) const
{
    // Each tree is switched as a whole, but the two apart: enforcement
    // switched on under a login starts approval of the public tree at once
    // and of the secret tree at the next login. One value of the tree tells.
    if (&root == &secretRoot_) {
        const auto* any = FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>("ActiveDirectory");
        return any != nullptr && any->IsValidationEnabled();
    }
    const auto* any = FindSetting<kesto::SettingsValue<bool>>("ValidationEnforced");
    return any != nullptr && any->IsValidationEnabled();
}

bool SettingsRepository::ChangeOnceSaved(kesto::SettingsNode& root, const char* node, SettingsConverter& converter,
                                         const Grant& grant,
                                         const std::function<bool(kesto::SettingsNode&)>& change)
{
    {
        // The copy's signals hold copies of the tree's slots. Its change
        // signals are off; what its decisions emit waits in the loop and is
        // dropped with the copy at the end of this block, so the copy writes
        // nothing to the trail.
        kesto::SettingsNode trial = root;
        trial.DisableSignals();
        const Json::Value approved = ApprovedOf(trial[node]);
        if (!change(trial[node])) {
            return false;
        }
        if (IsApprovalOn(root) && ApprovedOf(trial[node]) != approved && !MayChangeApprovedSide(grant)) {
            LOG(ERROR) << "Settings change not carried out: approved settings change only by an approval of a "
                          "system administrator who gives the password again";
            return false;
        }
        if (!converter.Serialize(trial)) {
            // The file's own write has put the failure into the trail.
            LOG(ERROR) << "Settings change not carried out: the settings file could not be written";
            return false;
        }
    }
    if (&converter == publicConverter_.get()) {
        approvedSideUnread_ = false;
        approvedSideRead_ = Json::Value();
    }
    return change(root[node]);
}

bool SettingsRepository::RestoreSettings(const Json::Value& backupValues,
                                         const std::optional<Json::Value>& backupApproved)
{
    const Json::Value target = Overlaid(shipped_, backupValues);
    const bool standIn = approvedSideUnread_;
    // Taken now: the save before the tree takes the restore ends the stand-in.
    const Json::Value approvedRead = approvedSideRead_;
    const bool approvalOn = IsApprovalOn(root_);
    kesto::SettingsNode& tree = GetSettings();
    const Json::Value valuesBefore = ValuesOf(tree);
    const Json::Value approvedBefore = ApprovedOf(tree);
    // Whether the tree in hand is the one that announces: the trial copy
    // runs with its signals off and must keep them so.
    const kesto::SettingsNode* announcing = &tree;
    const auto restore = [&](kesto::SettingsNode& node) {
        if (!standIn) {
            node.DropChange();
            node.FromJson(target);
            return true;
        }
        // The approved side could not be read: the backup's takes its place,
        // under the approved values that were read. The values change first,
        // announced with the old values the tree held; then, unannounced (the
        // values end as they are), the approved side is set under them.
        const ValidationAsFound keep(node, approvalOn);
        node.DisableValidation();
        node.FromJson(target);
        node.DisableSignals();
        node.DropChange();
        // With approval off nobody could decide what waited: the values stand.
        node.FromJson(approvalOn ? Overlaid(backupApproved ? Overlaid(target, *backupApproved) : target,
                                            approvedRead)
                                 : target);
        node.EnableValidation();
        node.FromJson(target);
        if (&node == announcing) {
            node.EnableSignals();
        }
        return true;
    };
    try {
        if (!ChangeOnceSaved(root_, kSettingsNode, *publicConverter_,
                             standIn ? Grant::ApprovedSideUnread() : Grant::None(), restore)) {
            return false;
        }
    } catch (const std::exception& error) {
        // A backup value the tree cannot take: nothing was saved or changed.
        LOG(ERROR) << "Invalid settings uploaded for restore: " << error.what();
        return false;
    }
    if (!writer_) {
        return true;
    }
    for (const std::string& key : KeysThatDiffer(valuesBefore, approvedBefore)) {
        writer_->WriteWithParameter(report::IAudittrailWriter::kCategorySettings, kDroppedText, key);
    }
    if (standIn) {
        const Json::Value approvedAfter = ApprovedOf(tree);
        Json::StreamWriterBuilder compact;
        compact["indentation"] = "";
        for (const std::string& key : KeysThatDiffer(approvedAfter, approvedBefore)) {
            writer_->WriteWithParameter(report::IAudittrailWriter::kCategorySettings, kApprovedFromBackupText,
                                        key + ": " + Json::writeString(compact, approvedAfter[key]));
        }
    }
    return true;
}

bool SettingsRepository::WriteSettings(const kesto::SettingsPath& path, const Json::Value& json)
{
    return ChangeOnceSaved(root_, kSettingsNode, *publicConverter_, Grant::None(), [&](kesto::SettingsNode& tree) {
        tree.FromJson(path, json);
        return true;
    });
}

bool SettingsRepository::WriteSecretSettings(const kesto::SettingsPath& path, const Json::Value& json)
{
    return ChangeOnceSaved(secretRoot_, kSecretSettingsNode, *secretConverter_, Grant::None(),
                           [&](kesto::SettingsNode& tree) {
        tree.FromJson(path, json);
        return true;
    });
}

bool SettingsRepository::AcceptSettingsChange(const std::vector<std::string>& path, const std::string& approver,
                                          const Grant& grant)
{
    return ChangeOnceSaved(root_, kSettingsNode, *publicConverter_, grant, [&](kesto::SettingsNode& tree) {
        return Decide(tree, path, approver, Decision::kAccept);
    });
}

bool SettingsRepository::RejectSettingsChange(const std::vector<std::string>& path, const std::string& approver,
                                          const Grant& grant)
{
    return ChangeOnceSaved(root_, kSettingsNode, *publicConverter_, grant, [&](kesto::SettingsNode& tree) {
        return Decide(tree, path, approver, Decision::kReject);
    });
}

bool SettingsRepository::AcceptSecretSettingsChange(const std::vector<std::string>& path, const std::string& approver,
                                                const Grant& grant)
{
    return ChangeOnceSaved(secretRoot_, kSecretSettingsNode, *secretConverter_, grant, [&](kesto::SettingsNode& tree) {
        return Decide(tree, path, approver, Decision::kAccept);
    });
}

bool SettingsRepository::RejectSecretSettingsChange(const std::vector<std::string>& path, const std::string& approver,
                                                const Grant& grant)
{
    return ChangeOnceSaved(secretRoot_, kSecretSettingsNode, *secretConverter_, grant, [&](kesto::SettingsNode& tree) {
        return Decide(tree, path, approver, Decision::kReject);
    });
}

void SettingsRepository::EnableValidation()
{
    loginHoldsApproval_ = true;
    // The approved switch decides: one switched off that still waits for its
    // approval keeps approval on.
    const auto* enforced = FindSetting<kesto::SettingsValue<bool>>("ValidationEnforced");
    if (enforced == nullptr || !enforced->GetValidatedValue()) {
        return;
    }
    root_.EnableValidation();
    secretRoot_.EnableValidation();
}

void SettingsRepository::DisableValidation()
{
    loginHoldsApproval_ = false;
    root_.DisableValidation();
    secretRoot_.DisableValidation();
}

void SettingsRepository::FollowEnforcement()
{
    const auto* enforced = FindSetting<kesto::SettingsValue<bool>>("ValidationEnforced");
    if (loginHoldsApproval_ && enforced != nullptr && enforced->GetValidatedValue()) {
        root_.EnableValidation();
    } else {
        root_.DisableValidation();
    }
}

bool SettingsRepository::HasUnvalidatedSettingsChange() const
{
    return root_.HasUnvalidatedChange();
}

}  // namespace korvan
