#include "korvan-logic/settings/SettingsRepository.h"

#include "kesto-settings/SettingsSerializer.h"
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
    secretRoot_(mainloop)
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
    LoadSettings();
    LoadSecretSettings();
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

bool SettingsRepository::SaveSettings()
{
    return publicConverter_->Serialize(root_);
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

bool SettingsRepository::ChangeOnceSaved(kesto::SettingsNode& root, const char* node, SettingsConverter& converter,
                                         const std::function<bool(kesto::SettingsNode&)>& change)
{
    {
        // The copy's signals hold copies of the tree's slots. Its change
        // signals are off; what its decisions emit waits in the loop and is
        // dropped with the copy at the end of this block, so the copy writes
        // nothing to the trail.
        kesto::SettingsNode trial = root;
        trial.DisableSignals();
        if (!change(trial[node])) {
            return false;
        }
        if (!converter.Serialize(trial)) {
            // The file's own write has put the failure into the trail.
            LOG(ERROR) << "Settings change not carried out: the settings file could not be written";
            return false;
        }
    }
    return change(root[node]);
}

bool SettingsRepository::WriteSettings(const kesto::SettingsPath& path, const Json::Value& json)
{
    return ChangeOnceSaved(root_, kSettingsNode, *publicConverter_, [&](kesto::SettingsNode& tree) {
        tree.FromJson(path, json);
        return true;
    });
}

bool SettingsRepository::WriteSecretSettings(const kesto::SettingsPath& path, const Json::Value& json)
{
    return ChangeOnceSaved(secretRoot_, kSecretSettingsNode, *secretConverter_, [&](kesto::SettingsNode& tree) {
        tree.FromJson(path, json);
        return true;
    });
}

bool SettingsRepository::AcceptSettingsChange(const std::vector<std::string>& path, const std::string& approver)
{
    return ChangeOnceSaved(root_, kSettingsNode, *publicConverter_, [&](kesto::SettingsNode& tree) {
        return Decide(tree, path, approver, Decision::kAccept);
    });
}

bool SettingsRepository::RejectSettingsChange(const std::vector<std::string>& path, const std::string& approver)
{
    return ChangeOnceSaved(root_, kSettingsNode, *publicConverter_, [&](kesto::SettingsNode& tree) {
        return Decide(tree, path, approver, Decision::kReject);
    });
}

bool SettingsRepository::AcceptSecretSettingsChange(const std::vector<std::string>& path,
                                                    const std::string& approver)
{
    return ChangeOnceSaved(secretRoot_, kSecretSettingsNode, *secretConverter_, [&](kesto::SettingsNode& tree) {
        return Decide(tree, path, approver, Decision::kAccept);
    });
}

bool SettingsRepository::RejectSecretSettingsChange(const std::vector<std::string>& path,
                                                    const std::string& approver)
{
    return ChangeOnceSaved(secretRoot_, kSecretSettingsNode, *secretConverter_, [&](kesto::SettingsNode& tree) {
        return Decide(tree, path, approver, Decision::kReject);
    });
}

void SettingsRepository::EnableValidation()
{
    if (!GetSettings().GetValue<bool>("ValidationEnforced")) {
        return;
    }
    root_.EnableValidation();
    secretRoot_.EnableValidation();
}

void SettingsRepository::DisableValidation()
{
    root_.DisableValidation();
    secretRoot_.DisableValidation();
}

bool SettingsRepository::HasUnvalidatedSettingsChange() const
{
    return root_.HasUnvalidatedChange();
}

}  // namespace korvan
