#pragma once

#include <string>

#include "kesto-settings/SettingsRecords.h"

// How the settings audit shows a value: the old and the new value of a change
// entry are turned into these texts. Numbers always use "." as decimal mark.
namespace korvan::settings {

std::string BoolText(bool value);  // "Enabled" / "Disabled"
std::string IntegerText(long long value);
std::string PercentText(float fraction);  // 0.6 -> "60 %"
std::string LitresText(float litres);     // 500 -> "500 L"
std::string MinutesText(int minutes);     // 30 -> "30 min"
// "Never" for 0, otherwise whole minutes ("1 min" for 90 s).
std::string InactivityTimeoutText(int seconds);
std::string ExpirationBehaviourText(int value);
std::string OperatorAccessText(int value);
std::string AdminPasswordPolicyText(int value);
std::string OperatorPasswordPolicyText(int value);
// The part before the first "_", upper case: "en_US" -> "EN".
std::string LanguageText(const std::string& language);
std::string MeshSynchronizationText(const kesto::MeshSynchronization& value);
std::string RestApiText(const kesto::RestAPI& value);
std::string PublicWifiText(const kesto::PublicWifi& value);
std::string PublicActiveDirectoryText(const kesto::PublicActiveDirectory& value);
std::string CalibrationSlotText(const kesto::CalibrationSlot& value);
std::string VolumeText(const kesto::Volume& value);
std::string DelayText(const kesto::Delay& value);

}  // namespace korvan::settings
