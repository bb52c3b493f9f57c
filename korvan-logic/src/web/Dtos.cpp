#include "korvan-logic/web/Dtos.h"

#include <cstring>

#include "korvan-logic/mesh-lib/MeshDtos.h"

// A table row names the member once: its JSON name is the member's own name.
#define FIELD(Class, member) dto::MakeField<&Class::member>(#member)
#define FIELD_DESCRIBED(Class, member, description) dto::MakeField<&Class::member>(#member, description)

namespace korvan::web {

const dto::Schema& PasswordData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(PasswordData, password),
    };
    static constexpr dto::Schema schema{"PasswordData", fields};
    return schema;
}

const dto::Schema& UsernameData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(UsernameData, username),
    };
    static constexpr dto::Schema schema{"UsernameData", fields};
    return schema;
}

const dto::Schema& Nonce::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(Nonce, data),
    };
    static constexpr dto::Schema schema{"Nonce", fields};
    return schema;
}

const dto::Schema& TokenData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(TokenData, binaryData),
    };
    static constexpr dto::Schema schema{"TokenData", fields};
    return schema;
}

const dto::Schema& LockedState::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(LockedState, isLocked),
    };
    static constexpr dto::Schema schema{"LockedState", fields};
    return schema;
}

const dto::Schema& EnabledUserManagementOptions::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(EnabledUserManagementOptions, allowServiceEngineerTokenCreation),
    };
    static constexpr dto::Schema schema{"EnabledUserManagementOptions", fields};
    return schema;
}

const dto::Schema& LoginReadyStateData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(LoginReadyStateData, loginReadyState),
    };
    static constexpr dto::Schema schema{"LoginReadyStateData", fields};
    return schema;
}

const dto::Schema& LogoutReadyStateData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(LogoutReadyStateData, logoutReadyState),
    };
    static constexpr dto::Schema schema{"LogoutReadyStateData", fields};
    return schema;
}

const dto::Schema& DeviceLoginState::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(DeviceLoginState, status),
    };
    static constexpr dto::Schema schema{"DeviceLoginState", fields};
    return schema;
}

const dto::Schema& UserManagementStatus::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(UserManagementStatus, status),
    };
    static constexpr dto::Schema schema{"UserManagementStatus", fields};
    return schema;
}

const dto::Schema& UserId::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(UserId, unique_name),
    };
    static constexpr dto::Schema schema{"UserId", fields};
    return schema;
}

const dto::Schema& DeviceInfo::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(DeviceInfo, serialNumber),
    };
    static constexpr dto::Schema schema{"DeviceInfo", fields};
    return schema;
}

const dto::Schema& ComponentName::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ComponentName, name),
    };
    static constexpr dto::Schema schema{"ComponentName", fields};
    return schema;
}

const dto::Schema& StartBlowerData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(StartBlowerData, rpm),
    };
    static constexpr dto::Schema schema{"StartBlowerData", fields};
    return schema;
}

const dto::Schema& PrepareCheckSignatureDto::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(PrepareCheckSignatureDto, fileName),
    };
    static constexpr dto::Schema schema{"PrepareCheckSignatureDto", fields};
    return schema;
}

const dto::Schema& SignatureCheckResult::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(SignatureCheckResult, result),
    };
    static constexpr dto::Schema schema{"SignatureCheckResult", fields};
    return schema;
}

const dto::Schema& ServiceDumpProgress::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ServiceDumpProgress, status),
    };
    static constexpr dto::Schema schema{"ServiceDumpProgress", fields};
    return schema;
}

const dto::Schema& RestoreCheckResult::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(RestoreCheckResult, result),
    };
    static constexpr dto::Schema schema{"RestoreCheckResult", fields};
    return schema;
}

const dto::Schema& ReportExportFilter::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ReportExportFilter, language),
    };
    static constexpr dto::Schema schema{"ReportExportFilter", fields};
    return schema;
}

const dto::Schema& CertificateSigningResult::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(CertificateSigningResult, success),
    };
    static constexpr dto::Schema schema{"CertificateSigningResult", fields};
    return schema;
}

const dto::Schema& NtpServer::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(NtpServer, address),
    };
    static constexpr dto::Schema schema{"NtpServer", fields};
    return schema;
}

const dto::Schema& SealedState::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(SealedState, isSealed),
    };
    static constexpr dto::Schema schema{"SealedState", fields};
    return schema;
}

const dto::Schema& PinCheckResult::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(PinCheckResult, ok),
    };
    static constexpr dto::Schema schema{"PinCheckResult", fields};
    return schema;
}

const dto::Schema& LeakTestProgress::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(LeakTestProgress, state),
    };
    static constexpr dto::Schema schema{"LeakTestProgress", fields};
    return schema;
}

const dto::Schema& RefreshRequest::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(RefreshRequest, refresh),
    };
    static constexpr dto::Schema schema{"RefreshRequest", fields};
    return schema;
}

const dto::Schema& ManualTimerCheckProgressDTO::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ManualTimerCheckProgressDTO, state),
    };
    static constexpr dto::Schema schema{"ManualTimerCheckProgressDTO", fields};
    return schema;
}

const dto::Schema& AnemometerConnected::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(AnemometerConnected, connected),
    };
    static constexpr dto::Schema schema{"AnemometerConnected", fields};
    return schema;
}

const dto::Schema& AnemometerSettings::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(AnemometerSettings, enable),
    };
    static constexpr dto::Schema schema{"AnemometerSettings", fields};
    return schema;
}

const dto::Schema& InstrumentMode::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(InstrumentMode, simulation),
    };
    static constexpr dto::Schema schema{"InstrumentMode", fields};
    return schema;
}

const dto::Schema& ClockSetting::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ClockSetting, unixTime),
        FIELD(ClockSetting, dateString),
        FIELD(ClockSetting, timeString),
    };
    static constexpr dto::Schema schema{"ClockSetting", fields};
    return schema;
}

const dto::Schema& TimeZone::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(TimeZone, tz),
        FIELD(TimeZone, offset),
    };
    static constexpr dto::Schema schema{"TimeZone", fields};
    return schema;
}

const dto::Schema& TimeZones::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(TimeZones, timeZones),
    };
    static constexpr dto::Schema schema{"TimeZones", fields};
    return schema;
}

const dto::Schema& UserStateData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(UserStateData, userState),
        FIELD(UserStateData, type),
        FIELD(UserStateData, uniqueUserName),
        FIELD(UserStateData, firstName),
        FIELD(UserStateData, lastName),
        FIELD(UserStateData, userStatus),
        FIELD(UserStateData, companyTag),
        FIELD(UserStateData, password),
        FIELD(UserStateData, properties),
        FIELD(UserStateData, allowedModels),
        FIELD(UserStateData, trainingExpiration),
        FIELD(UserStateData, pinValidityMonths),
        FIELD(UserStateData, remainingDaysUntilPasswordExpiration),
        FIELD(UserStateData, remainingLoginTries),
        FIELD(UserStateData, failedLoginsForLock),
    };
    static constexpr dto::Schema schema{"UserStateData", fields};
    return schema;
}

const dto::Schema& UserData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(UserData, type),
        FIELD(UserData, uniqueUserName),
        FIELD(UserData, firstName),
        FIELD(UserData, lastName),
        FIELD(UserData, companyTag),
        FIELD(UserData, password),
        FIELD(UserData, allowedModels),
        FIELD(UserData, trainingExpiration),
        FIELD(UserData, pinValidityMonths),
        FIELD(UserData, remainingDaysUntilPasswordExpiration),
        FIELD(UserData, remainingLoginTries),
        FIELD(UserData, failedLoginsForLock),
    };
    static constexpr dto::Schema schema{"UserData", fields};
    return schema;
}

const dto::Schema& SiteInitData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(SiteInitData, systemAdministrator),
        FIELD(SiteInitData, userAdministrator1),
        FIELD(SiteInitData, userAdministrator2),
    };
    static constexpr dto::Schema schema{"SiteInitData", fields};
    return schema;
}

const dto::Schema& LoginSessionData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(LoginSessionData, loginSessionId),
        FIELD(LoginSessionData, public_key),
        FIELD(LoginSessionData, password_is_missing),
    };
    static constexpr dto::Schema schema{"LoginSessionData", fields};
    return schema;
}

const dto::Schema& UserIds::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(UserIds, userIds),
    };
    static constexpr dto::Schema schema{"UserIds", fields};
    return schema;
}

const dto::Schema& ComponentSerialNumber::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ComponentSerialNumber, name),
        FIELD(ComponentSerialNumber, serialNumber),
    };
    static constexpr dto::Schema schema{"ComponentSerialNumber", fields};
    return schema;
}

const dto::Schema& WifiData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(WifiData, ssid),
        FIELD(WifiData, passphrase),
    };
    static constexpr dto::Schema schema{"WifiData", fields};
    return schema;
}

const dto::Schema& SelfTestResult::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(SelfTestResult, passed),
        FIELD(SelfTestResult, data),
    };
    static constexpr dto::Schema schema{"SelfTestResult", fields};
    return schema;
}

const dto::Schema& SelfTestResults::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(SelfTestResults, tests),
    };
    static constexpr dto::Schema schema{"SelfTestResults", fields};
    return schema;
}

const dto::Schema& Component::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(Component, name),
        FIELD(Component, serialNumber),
        FIELD(Component, usageSeconds),
    };
    static constexpr dto::Schema schema{"Component", fields};
    return schema;
}

const dto::Schema& Components::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(Components, components),
    };
    static constexpr dto::Schema schema{"Components", fields};
    return schema;
}

const dto::Schema& BatteryData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(BatteryData, voltage),
        FIELD(BatteryData, current),
        FIELD(BatteryData, temperature),
        FIELD(BatteryData, charge),
        FIELD(BatteryData, battery_health),
        FIELD(BatteryData, critical_battery_health),
    };
    static constexpr dto::Schema schema{"BatteryData", fields};
    return schema;
}

const dto::Schema& WifiInfoData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(WifiInfoData, ssid),
        FIELD(WifiInfoData, strength),
    };
    static constexpr dto::Schema schema{"WifiInfoData", fields};
    return schema;
}

const dto::Schema& ReportFilter::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ReportFilter, language),
        FIELD(ReportFilter, fromTime),
        FIELD(ReportFilter, toTime),
        FIELD(ReportFilter, categories),
        FIELD(ReportFilter, firstName),
        FIELD(ReportFilter, lastName),
        FIELD(ReportFilter, uniqueUserName),
        FIELD(ReportFilter, userTypes),
        FIELD(ReportFilter, limit),
        FIELD(ReportFilter, offset),
    };
    static constexpr dto::Schema schema{"ReportFilter", fields};
    return schema;
}

const dto::Schema& ReportEntry::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ReportEntry, id),
        FIELD(ReportEntry, time),
        FIELD(ReportEntry, localtime),
        FIELD(ReportEntry, timezone),
        FIELD(ReportEntry, category),
        FIELD(ReportEntry, userFirstName),
        FIELD(ReportEntry, userLastName),
        FIELD(ReportEntry, uniqueUserName),
        FIELD(ReportEntry, userType),
        FIELD(ReportEntry, message),
        FIELD(ReportEntry, parameterType),
        FIELD(ReportEntry, stringParameter),
    };
    static constexpr dto::Schema schema{"ReportEntry", fields};
    return schema;
}

const dto::Schema& ReportEntries::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ReportEntries, entries),
    };
    static constexpr dto::Schema schema{"ReportEntries", fields};
    return schema;
}

const dto::Schema& Address::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(Address, line1),
        FIELD(Address, line2),
        FIELD(Address, line3),
    };
    static constexpr dto::Schema schema{"Address", fields};
    return schema;
}

const dto::Schema& CertificateData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(CertificateData, certificateType),
        FIELD(CertificateData, examinee),
        FIELD(CertificateData, instrumentType),
        FIELD(CertificateData, instrumentLabel),
        FIELD(CertificateData, customerAddress),
        FIELD(CertificateData, headUniqueId),
        FIELD(CertificateData, headFwVersion),
        FIELD(CertificateData, baseSerialNumber),
        FIELD(CertificateData, baseHwVersion),
        FIELD(CertificateData, baseFwVersion),
        FIELD(CertificateData, lastAdjustmentDate),
        FIELD(CertificateData, lastAdjustmentDateString),
        FIELD(CertificateData, lastAdjustmentReferenceDeviceSerialNumber),
        FIELD(CertificateData, calibrationDate),
        FIELD(CertificateData, calibrationDateString),
        FIELD(CertificateData, calibrationUserName),
        FIELD(CertificateData, calibrationCompany),
        FIELD(CertificateData, calibrationCertificateId),
        FIELD(CertificateData, calibrationResult),
        FIELD(CertificateData, referenceDeviceType),
        FIELD(CertificateData, referenceDeviceSerialNumber),
        FIELD(CertificateData, referenceDeviceHwVersion),
        FIELD(CertificateData, referenceDeviceFwVersion),
        FIELD(CertificateData, referenceDeviceCalibrationDate),
        FIELD(CertificateData, relativeDeviations),
        FIELD(CertificateData, referenceMeasurementsFlow),
        FIELD(CertificateData, referenceMeasurementsPressure),
        FIELD(CertificateData, referenceMeasurementsTemperature),
        FIELD(CertificateData, referenceMeasurementsHumidity),
        FIELD(CertificateData, measurementsOperationMode),
        FIELD(CertificateData, measurementsLidType),
        FIELD(CertificateData, measurementsSlot),
        FIELD(CertificateData, measurementsTargetFlow),
        FIELD(CertificateData, measurementsFlow),
        FIELD(CertificateData, measurementsPressure),
        FIELD(CertificateData, measurementsTemperature),
        FIELD(CertificateData, measurementsHumidity),
    };
    static constexpr dto::Schema schema{"CertificateData", fields};
    return schema;
}

const dto::Schema& TimeCertificateData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(TimeCertificateData, certificateType),
        FIELD(TimeCertificateData, examinee),
        FIELD(TimeCertificateData, instrumentType),
        FIELD(TimeCertificateData, instrumentLabel),
        FIELD(TimeCertificateData, customerAddress),
        FIELD(TimeCertificateData, headUniqueId),
        FIELD(TimeCertificateData, headFwVersion),
        FIELD(TimeCertificateData, baseSerialNumber),
        FIELD(TimeCertificateData, baseHwVersion),
        FIELD(TimeCertificateData, baseFwVersion),
        FIELD(TimeCertificateData, lastAdjustmentDate),
        FIELD(TimeCertificateData, lastAdjustmentDateString),
        FIELD(TimeCertificateData, lastAdjustmentReferenceDeviceSerialNumber),
        FIELD(TimeCertificateData, calibrationDate),
        FIELD(TimeCertificateData, calibrationDateString),
        FIELD(TimeCertificateData, calibrationUserName),
        FIELD(TimeCertificateData, calibrationCompany),
        FIELD(TimeCertificateData, calibrationCertificateId),
        FIELD(TimeCertificateData, calibrationResult),
        FIELD(TimeCertificateData, relativeDeviation),
        FIELD(TimeCertificateData, calibrationTargetTimeInSeconds),
        FIELD(TimeCertificateData, referenceTimeInSeconds),
        FIELD(TimeCertificateData, referenceTimeServerAddress),
        FIELD(TimeCertificateData, measurementTimeInSeconds),
    };
    static constexpr dto::Schema schema{"TimeCertificateData", fields};
    return schema;
}

const dto::Schema& AmbientConditions::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(AmbientConditions, pressure),
        FIELD(AmbientConditions, temperature),
        FIELD(AmbientConditions, relativeHumidity),
    };
    static constexpr dto::Schema schema{"AmbientConditions", fields};
    return schema;
}

const dto::Schema& AnemometerDeviceInfo::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(AnemometerDeviceInfo, hw_version),
        FIELD(AnemometerDeviceInfo, fw_version),
        FIELD(AnemometerDeviceInfo, pcb_version),
        FIELD(AnemometerDeviceInfo, reg_serial),
        FIELD(AnemometerDeviceInfo, pcb_serial),
        FIELD(AnemometerDeviceInfo, calib_interval),
        FIELD(AnemometerDeviceInfo, manifac_date),
        FIELD(AnemometerDeviceInfo, reg_date),
        FIELD(AnemometerDeviceInfo, calib_date),
        FIELD(AnemometerDeviceInfo, runtime),
        FIELD(AnemometerDeviceInfo, impdamp_limit),
    };
    static constexpr dto::Schema schema{"AnemometerDeviceInfo", fields};
    return schema;
}

const dto::Schema& AnemometerValues::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(AnemometerValues, ambient_conditions),
        FIELD(AnemometerValues, standardVolumeFlow),
        FIELD(AnemometerValues, volumeFlow),
    };
    static constexpr dto::Schema schema{"AnemometerValues", fields};
    return schema;
}

const dto::Schema& CalibrationPoint::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(CalibrationPoint, slot),
        FIELD(CalibrationPoint, lidType),
        FIELD(CalibrationPoint, operationalUnit),
        FIELD(CalibrationPoint, targetFlowRate),
    };
    static constexpr dto::Schema schema{"CalibrationPoint", fields};
    return schema;
}

const dto::Schema& CalibrationProgressData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(CalibrationProgressData, status),
        FIELD(CalibrationProgressData, calibrationType),
        FIELD(CalibrationProgressData, currentProcedure),
        FIELD(CalibrationProgressData, currentStep),
        FIELD(CalibrationProgressData, stepCount),
    };
    static constexpr dto::Schema schema{"CalibrationProgressData", fields};
    return schema;
}

const dto::Schema& CalibrationValidity::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(CalibrationValidity, validityDays),
        FIELD(CalibrationValidity, validityMonths),
    };
    static constexpr dto::Schema schema{"CalibrationValidity", fields};
    return schema;
}

const dto::Schema& Credentials::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(Credentials, uniqueUserName),
        FIELD(Credentials, encryptedPassword),
    };
    static constexpr dto::Schema schema{"Credentials", fields};
    return schema;
}

const dto::Schema& ErrorData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ErrorData, code),
        FIELD(ErrorData, description),
    };
    static constexpr dto::Schema schema{"ErrorData", fields};
    return schema;
}

const dto::Schema& DeviceErrors::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(DeviceErrors, base),
        FIELD(DeviceErrors, head),
    };
    static constexpr dto::Schema schema{"DeviceErrors", fields};
    return schema;
}

const dto::Schema& FlowValues::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(FlowValues, pressure),
        FIELD(FlowValues, temperature),
        FIELD(FlowValues, massFlow),
    };
    static constexpr dto::Schema schema{"FlowValues", fields};
    return schema;
}

const dto::Schema& HeadException::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(HeadException, exception_type),
        FIELD(HeadException, message),
    };
    static constexpr dto::Schema schema{"HeadException", fields};
    return schema;
}

const dto::Schema& NetworkInterfaceInfo::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(NetworkInterfaceInfo, name),
        FIELD(NetworkInterfaceInfo, ip),
        FIELD(NetworkInterfaceInfo, bcast),
        FIELD(NetworkInterfaceInfo, mask),
        FIELD(NetworkInterfaceInfo, hwAddress),
    };
    static constexpr dto::Schema schema{"NetworkInterfaceInfo", fields};
    return schema;
}

const dto::Schema& Information::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(Information, deviceName),
        FIELD(Information, serialNumber),
        FIELD(Information, hardwareVersion),
        FIELD(Information, baseOsVersion),
        FIELD(Information, baseImageVersion),
        FIELD(Information, baseSwVersion),
        FIELD(Information, instrumentLabel),
        FIELD(Information, publicSiteKey),
        FIELD(Information, networkInterfaces),
    };
    static constexpr dto::Schema schema{"Information", fields};
    return schema;
}

const dto::Schema& IsValidated::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(IsValidated, status),
        FIELD(IsValidated, reason),
        FIELD(IsValidated, authorization),
        FIELD(IsValidated, uniqueUserName),
    };
    static constexpr dto::Schema schema{"IsValidated", fields};
    return schema;
}

const dto::Schema& SimulatorValues::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(SimulatorValues, ambient_conditions),
        FIELD(SimulatorValues, flow1),
        FIELD(SimulatorValues, flow2),
        FIELD(SimulatorValues, meanMassFlow),
        FIELD(SimulatorValues, standardVolumeFlow),
        FIELD(SimulatorValues, volumeFlow),
        FIELD(SimulatorValues, motorVoltage),
        FIELD(SimulatorValues, motorCurrent),
        FIELD(SimulatorValues, rpm),
        FIELD(SimulatorValues, pwm),
        FIELD(SimulatorValues, anemometer),
    };
    static constexpr dto::Schema schema{"SimulatorValues", fields};
    return schema;
}

const dto::Schema& StartCalibrationData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(StartCalibrationData, calibrationType),
        FIELD(StartCalibrationData, performAdjustment),
        FIELD(StartCalibrationData, calibrationPoints),
    };
    static constexpr dto::Schema schema{"StartCalibrationData", fields};
    return schema;
}

const dto::Schema& StartTimeCalibrationData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(StartTimeCalibrationData, calibrationType),
        FIELD(StartTimeCalibrationData, timeServer),
    };
    static constexpr dto::Schema schema{"StartTimeCalibrationData", fields};
    return schema;
}

const dto::Schema& ErrorStatusDto::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_DESCRIBED(ErrorStatusDto, status, "Short status text"),
        FIELD_DESCRIBED(ErrorStatusDto, code, "Status code"),
        FIELD_DESCRIBED(ErrorStatusDto, message, "Verbose message"),
    };
    static constexpr dto::Schema schema{"ErrorStatusDto", fields};
    return schema;
}
std::span<const dto::Schema* const> AllDataObjects()
{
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
        list.emplace_back(text.substr(0, std::strlen(text.c_str())));
    }
    return list;
}

}  // namespace korvan::web
