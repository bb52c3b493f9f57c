/*
 * Lists the schemas of the web interface's data objects and finds one by name. Each Describe()
 * hands out a reference to a schema; AllDataObjects gathers their addresses in one table and
 * FindDataObject searches that table, so an object left out of it cannot be found by name.
 * ToStringList stands apart and turns plain strings into the list type of the data objects.
 */
#include "korvan-logic/web/Dtos.h"

#include <cstring>

#include "korvan-logic/mesh-lib/MeshDtos.h"
#include "web/DtoFields.h"

namespace korvan::web {

// Fields and schema are both static, so the returned reference, and the pointer to it kept by
// AllDataObjects, stay valid after the call. Response::Error writes a body with the same three
// names by hand; a field renamed or added here does not change that text.
const dto::Schema& ErrorStatusDto::Describe()
{
    static constexpr dto::Field fields[] = {
        dto::NotNull(FIELD_DESCRIBED(ErrorStatusDto, status, "Short status text")),
        dto::NotNull(FIELD_DESCRIBED(ErrorStatusDto, code, "Status code")),
        dto::NotNull(FIELD_DESCRIBED(ErrorStatusDto, message, "Verbose message")),
    };
    static constexpr dto::Schema schema{"ErrorStatusDto", fields};
    return schema;
}
std::span<const dto::Schema* const> AllDataObjects()
{
    // Filled once, on the first call, which runs each Describe() listed; later calls return the
    // same table. The span points into static storage, so callers may keep it.
    static const dto::Schema* const all[] = {
        &PasswordData::Describe(),
        &UsernameData::Describe(),
        &Nonce::Describe(),
        &TokenData::Describe(),
        &LockedState::Describe(),
        &EnabledUserManagementOptions::Describe(),
        &LoginReadyStateData::Describe(),
        &LogoutReadyStateData::Describe(),
        &DeviceLoginState::Describe(),
        &UserManagementStatus::Describe(),
        &UserId::Describe(),
        &DeviceInfo::Describe(),
        &ComponentName::Describe(),
        &StartBlowerData::Describe(),
        &PrepareCheckSignatureDto::Describe(),
        &SignatureCheckResult::Describe(),
        &ServiceDumpProgress::Describe(),
        &RestoreCheckResult::Describe(),
        &ReportExportFilter::Describe(),
        &CertificateSigningResult::Describe(),
        &NtpServer::Describe(),
        &SealedState::Describe(),
        &PinCheckResult::Describe(),
        &LeakTestProgress::Describe(),
        &RefreshRequest::Describe(),
        &ManualTimerCheckProgressDTO::Describe(),
        &AnemometerConnected::Describe(),
        &AnemometerSettings::Describe(),
        &InstrumentMode::Describe(),
        &ClockSetting::Describe(),
        &TimeZone::Describe(),
        &TimeZones::Describe(),
        &UserStateData::Describe(),
        &UserData::Describe(),
        &SiteInitData::Describe(),
        &LoginSessionData::Describe(),
        &UserIds::Describe(),
        &ComponentSerialNumber::Describe(),
        &WifiData::Describe(),
        &SelfTestResult::Describe(),
        &SelfTestResults::Describe(),
        &Component::Describe(),
        &Components::Describe(),
        &BatteryData::Describe(),
        &WifiInfoData::Describe(),
        &ReportFilter::Describe(),
        &ReportEntry::Describe(),
        &ReportEntries::Describe(),
        &Address::Describe(),
        &CertificateData::Describe(),
        &TimeCertificateData::Describe(),
        &AmbientConditions::Describe(),
        &AnemometerDeviceInfo::Describe(),
        &AnemometerValues::Describe(),
        &CalibrationPoint::Describe(),
        &CalibrationProgressData::Describe(),
        &CalibrationValidity::Describe(),
        &Credentials::Describe(),
        &ErrorData::Describe(),
        &DeviceErrors::Describe(),
        &FlowValues::Describe(),
        &HeadException::Describe(),
        &NetworkInterfaceInfo::Describe(),
        &Information::Describe(),
        &IsValidated::Describe(),
        &SimulatorValues::Describe(),
        &StartCalibrationData::Describe(),
        &StartTimeCalibrationData::Describe(),
        &ErrorStatusDto::Describe(),
        &kesto::mesh::schema::NeighborInfoDto::Describe(),
        &kesto::mesh::schema::NeighborListDto::Describe(),
        &kesto::mesh::schema::StoreElementDto::Describe(),
        &kesto::mesh::schema::StoreElementsDto::Describe(),
        &kesto::mesh::schema::HashDto::Describe(),
    };
    return all;
}

const dto::Schema* FindDataObject(std::string_view name)
{
    // The first match wins, so of two schemas with one name the later would stay hidden. An
    // unknown name gives null, which the caller has to test for.
    for (const dto::Schema* schema : AllDataObjects()) {
        if (schema->name == name) {
            return schema;
        }
    }
    return nullptr;
}

dto::List<std::string> ToStringList(const std::vector<std::string>& texts)
{
    dto::List<std::string> list;
    list.reserve(texts.size());
    for (const auto& text : texts) {
        // Cuts each text at its first zero byte: the five bytes "ab", zero, "cd" become "ab". An
        // empty text stays as an empty entry, so the list keeps the input's length and order.
        list.emplace_back(text.substr(0, std::strlen(text.c_str())));
    }
    return list;
}

}  // namespace korvan::web
