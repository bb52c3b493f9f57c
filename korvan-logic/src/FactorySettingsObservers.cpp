/*
 * Carries changes of the Wi-Fi, time zone, brightness, mesh and directory settings to the parts
 * that act on them. ConnectSettingsObservers finds the value objects and connects their signals
 * once; from then on a change, or for most of them an accepted approval, ends in one of the update
 * methods, which hand over the approved value or tell the responsible manager to update. Wi-Fi
 * takes a longer path, through a debouncer and a comparison with appliedNetwork_, because one
 * login is built from two settings. The settings, the debouncer and the main loop must exist
 * before connecting.
 */
#include "korvan-logic/Factory.h"

#include <typeinfo>

#include "kesto-linux/WifiInterface.h"
#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/WifiLogin.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/Debouncer.h"

namespace korvan {
namespace {

// The setting's value object, or std::bad_cast when the tree holds another type.
template <typename T>
kesto::SettingsValue<T>& RequireSetting(kesto::SettingsValue<T>* value)
{
    if (value == nullptr) {
        throw std::bad_cast();
    }
    return *value;
}

}  // namespace

void Factory::ConnectSettingsObservers()
{
    // All lookups come before the first connection, so when one of them throws, no observer has
    // been connected yet.
    auto repository = settings_->GetSettingsRepository();
    auto& publicNetwork =
        RequireSetting(repository->FindSetting<kesto::SettingsValue<kesto::PublicWifi>>("Network"));
    auto& secretNetwork =
        RequireSetting(repository->FindSecretSetting<kesto::SettingsValue<kesto::SecretWifi>>("Network"));
    auto& timeZone = RequireSetting(repository->FindSetting<kesto::SettingsValue<std::string>>("TimeZone"));
    auto& brightness = RequireSetting(repository->FindSetting<kesto::SettingsValue<float>>("DisplayBrightness"));
    auto& mesh = RequireSetting(
        repository->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>("MeshSynchronization"));
    auto& publicDirectory = RequireSetting(
        repository->FindSetting<kesto::SettingsValue<kesto::PublicActiveDirectory>>("ActiveDirectory"));
    auto& secretDirectory = RequireSetting(
        repository->FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>("ActiveDirectory"));

    // Only approved values act outside the settings: a change waiting for approval
    // is applied when it is accepted.
    publicNetwork.ChangedSignal.Connect(sigc::mem_fun(*networkDebouncer_, &kesto::Debouncer::Trigger));
    publicNetwork.ValidationSignal.Connect(sigc::mem_fun(*this, &Factory::OnNetworkValidated));
    // The public and the secret half trigger the same debouncer, so editing both shortly after one
    // another leads to one reconfiguration with both new values.
    secretNetwork.ChangedSignal.Connect(sigc::mem_fun(*networkDebouncer_, &kesto::Debouncer::Trigger));
    secretNetwork.ValidationSignal.Connect(sigc::mem_fun(*this, &Factory::OnNetworkValidated));
    timeZone.ChangedSignal.Connect(sigc::mem_fun(*this, &Factory::UpdateTimeZoneSetting));
    timeZone.ValidationSignal.Connect(sigc::mem_fun(*this, &Factory::OnTimeZoneValidated));
    brightness.ChangedSignal.Connect(sigc::mem_fun(*this, &Factory::UpdateDisplayBrightnessSetting));
    mesh.ChangedSignal.Connect(sigc::mem_fun(*this, &Factory::UpdateMeshSetting));
    mesh.ValidationSignal.Connect(sigc::mem_fun(*this, &Factory::OnMeshValidated));
    publicDirectory.ChangedSignal.Connect(sigc::mem_fun(*this, &Factory::UpdateActiveDirectorySetting));
    publicDirectory.ValidationSignal.Connect(sigc::mem_fun(*this, &Factory::OnActiveDirectoryValidated));
    secretDirectory.ChangedSignal.Connect(sigc::mem_fun(*this, &Factory::UpdateActiveDirectorySetting));
    secretDirectory.ValidationSignal.Connect(sigc::mem_fun(*this, &Factory::OnActiveDirectoryValidated));
    networkDebouncer_->Connect(sigc::mem_fun(*this, &Factory::UpdateNetworkSetting));

    // The stored network is applied once from the main loop, not during connecting. Returning
    // false ends the task after its first run. The lambda uses `this`, so the task must not
    // outlive the factory.
    firstNetworkTask_ = mainloop_->CreateIdleTask(
        [this] {
            UpdateNetworkSetting();
            return false;
        },
        kesto::IMainloop::kDefaultIdlePriority);
}

// A refusal leaves the approved value as it was, so there is nothing to apply. Going through the
// debouncer lets approvals of both halves end in one apply.
void Factory::OnNetworkValidated(std::string /*user*/, bool accepted)
{
    if (accepted) {
        networkDebouncer_->Trigger();
    }
}

void Factory::OnTimeZoneValidated(std::string /*user*/, bool accepted)
{
    if (accepted) {
        UpdateTimeZoneSetting();
    }
}

void Factory::OnMeshValidated(std::string /*user*/, bool accepted)
{
    if (accepted) {
        UpdateMeshSetting();
    }
}

void Factory::OnActiveDirectoryValidated(std::string /*user*/, bool accepted)
{
    if (accepted) {
        UpdateActiveDirectorySetting();
    }
}

// Builds the login from the approved values of both halves and applies it only when it differs
// from the last one applied. It may therefore be triggered freely, also by changes still waiting
// for approval.
void Factory::UpdateNetworkSetting()
{
    auto repository = settings_->GetSettingsRepository();
    const auto* publicNetwork = repository->FindSetting<kesto::SettingsValue<kesto::PublicWifi>>("Network");
    const auto* secretNetwork = repository->FindSecretSetting<kesto::SettingsValue<kesto::SecretWifi>>("Network");
    if (publicNetwork == nullptr || secretNetwork == nullptr) {
        return;
    }
    const kesto::PublicWifi open = publicNetwork->GetValidatedValue();
    const kesto::SecretWifi secret = secretNetwork->GetValidatedValue();
    kesto::WifiLogin login;
    login.enabled = open.Enable;
    login.ssid = open.Ssid;
    login.authMethod = open.AuthMethod;
    login.passphrase = secret.Passphrase;
    login.identity = open.Identity;
    login.caCert = open.CaCert;
    login.clientCert = open.ClientCert;
    login.privateKey = secret.PrivateKey;
    login.privateKeyPassword = secret.PrivateKeyPasswd;
    // If "lab" is applied and "lab-2" waits for approval, the approved name is still "lab" and the
    // method ends here. The same happens when a change is undone within the debounce time.
    if (appliedNetwork_ && *appliedNetwork_ == login) {
        LOG(TRACE) << "Wi-Fi: no approved change to apply";
        return;
    }
    if (!wifiInterface_->SetNetwork(login)) {
        // Not applied: the next change or approval tries the same values again.
        LOG(WARNING) << "Wi-Fi: the approved network could not be applied";
        // Forgetting the last good login matters too: after "lab" worked and "lab-2" failed, going
        // back to "lab" must reach the interface again and not count as already applied.
        appliedNetwork_.reset();
        return;
    }
    appliedNetwork_ = std::make_unique<kesto::WifiLogin>(std::move(login));
}

// Reads the approved value, so a change still waiting for approval merely sets the present zone
// again.
void Factory::UpdateTimeZoneSetting()
{
    const auto* zone =
        settings_->GetSettingsRepository()->FindSetting<kesto::SettingsValue<std::string>>("TimeZone");
    if (zone != nullptr) {
        // Through the device manager, so that a refused zone is audited.
        deviceManager_->SetTimeZone(zone->GetValidatedValue());
    }
}

// No value is passed on; the display manager is only told to set its normal backlight.
void Factory::UpdateDisplayBrightnessSetting()
{
    deviceManager_->GetDisplayManager()->SetNormalBacklight();
}

// Runs on the change and again on its approval, so one approved change causes two updates. The
// user manager must cope with an update that brings nothing new.
void Factory::UpdateMeshSetting()
{
    LOG(TRACE) << "Mesh settings have changed";
    userManager_->UpdateMeshSynchronizationSettings();
}

void Factory::UpdateActiveDirectorySetting()
{
    LOG(TRACE) << "Active Directory settings have changed";
    userManager_->UpdateActiveDirectorySettings();
}

}  // namespace korvan
