/*
 * Gives endpoint code typed objects in place of raw JSON. Each struct pairs its optional fields
 * with a static Describe(), whose table lets the generic reader and writer reach those fields
 * through untyped pointers. For a request, JsonBody calls ReadBody, which resets the object and
 * fills it from the table; for an answer, the work sets fields and JsonAnswer walks the same
 * table. Nested objects and lists find their own tables through TypeOf, so one call on the
 * outermost object covers the whole tree. A field without a row in its table is neither read nor
 * written, so struct and table must change together.
 */
#pragma once

// The data objects of the REST API's JSON bodies. Every field is nullable and
// starts null; the JSON member names are the field names exactly as written
// here (snake case and odd spellings included), in this order. Each object's
// table of fields lies in the source file of its kind (UserDtos.cpp,
// CalibrationDtos.cpp, ...; the catalogue of them all in Dtos.cpp); reading and
// writing are the generic ones of Dto.h.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvan-logic/web/Dto.h"

namespace korvan::web {

struct PasswordData {
    dto::String password;
    // Must stay static and return exactly const dto::Schema&: the TypeOf specialisation for nested
    // objects tests for that type with std::same_as, and ReadBody and ToJson call it without an
    // object.
    static const dto::Schema& Describe();
};

struct UsernameData {
    dto::String username;
    static const dto::Schema& Describe();
};

struct Nonce {
    dto::String data;
    static const dto::Schema& Describe();
};

struct TokenData {
    dto::String binaryData;
    static const dto::Schema& Describe();
};

struct LockedState {
    // Has three states: true, false and null. Testing the optional itself only asks whether a
    // value is present, so a set false passes such a test; check for presence first, then
    // dereference.
    dto::Boolean isLocked;
    static const dto::Schema& Describe();
};

struct EnabledUserManagementOptions {
    dto::Boolean allowServiceEngineerTokenCreation;
    static const dto::Schema& Describe();
};

struct LoginReadyStateData {
    // A plain number on the wire: the reader checks only that it fits 32 bits, not that it is a
    // known state, so code that turns it into an enum has to check the value itself.
    dto::Int32 loginReadyState;
    static const dto::Schema& Describe();
};

struct LogoutReadyStateData {
    dto::Int32 logoutReadyState;
    static const dto::Schema& Describe();
};

struct DeviceLoginState {
    dto::Int32 status;
    // Where the login that holds the instrument was made: "screen", "web",
    // "user key" (a user key in a browser); empty while nobody holds it.
    dto::String loggedInAt;
    static const dto::Schema& Describe();
};

struct UserManagementStatus {
    dto::Int32 status;
    static const dto::Schema& Describe();
};

struct UserId {
    // Spelled differently from uniqueUserName in UserData and ReportEntry. The names are not
    // interchangeable: a body that gives uniqueUserName where a UserId is expected has an unknown
    // member and is refused.
    dto::String unique_name;
    static const dto::Schema& Describe();
};

struct DeviceInfo {
    dto::String serialNumber;
    static const dto::Schema& Describe();
};

struct ComponentName {
    dto::String name;
    static const dto::Schema& Describe();
};

struct StartBlowerData {
    // Signed, unlike the rpm of SimulatorValues, so -1 passes the reader and any lower bound is
    // for the work to check; 2147483648 does not fit and makes the whole body unreadable.
    dto::Int32 rpm;
    static const dto::Schema& Describe();
};

struct PrepareCheckSignatureDto {
    dto::String fileName;
    static const dto::Schema& Describe();
};

struct SignatureCheckResult {
    dto::Boolean result;
    static const dto::Schema& Describe();
};

struct ServiceDumpProgress {
    dto::Int32 status;
    static const dto::Schema& Describe();
};

struct RestoreCheckResult {
    // A number, while SignatureCheckResult has a Boolean under the same member name. Clients
    // cannot treat the two answers alike.
    dto::Int32 result;
    static const dto::Schema& Describe();
};

struct ReportExportFilter {
    dto::String language;
    static const dto::Schema& Describe();
};

struct CertificateSigningResult {
    dto::Boolean success;
    static const dto::Schema& Describe();
};

struct NtpServer {
    dto::String address;
    static const dto::Schema& Describe();
};

struct SealedState {
    dto::Boolean isSealed;
    static const dto::Schema& Describe();
};

struct PinCheckResult {
    dto::Boolean ok;
    static const dto::Schema& Describe();
};

struct LeakTestProgress {
    dto::Int32 state;
    static const dto::Schema& Describe();
};

struct RefreshRequest {
    dto::Boolean refresh;
    static const dto::Schema& Describe();
};

struct ManualTimerCheckProgressDTO {
    dto::Int32 state;
    static const dto::Schema& Describe();
};

struct AnemometerConnected {
    dto::Boolean connected;
    static const dto::Schema& Describe();
};

struct AnemometerSettings {
    dto::Boolean enable;
    static const dto::Schema& Describe();
};

struct InstrumentMode {
    dto::Boolean simulation;
    static const dto::Schema& Describe();
};

// The fields are read independently: any of them may be null, and nothing here makes the number
// agree with the two texts.
struct ClockSetting {
    // Being 64 bits wide, it still holds a count of Unix seconds beyond 2147483647, the 32-bit
    // limit reached in January 2038.
    dto::Int64 unixTime;
    dto::String dateString;
    dto::String timeString;
    static const dto::Schema& Describe();
};

struct TimeZone {
    dto::String tz;
    dto::String offset;
    static const dto::Schema& Describe();
};

struct TimeZones {
    // Null and empty differ: an unset list is written as null, a set one without elements as [].
    // The elements are optional too, so a body with [null] gives a list of one empty element, and
    // a loop must test each before using it.
    dto::ListOf<TimeZone> timeZones;
    static const dto::Schema& Describe();
};

// Holds all the fields of UserData plus userState, userStatus and properties. Because unknown
// members are refused rather than skipped, a body carrying one of these three cannot be read as
// UserData.
struct UserStateData {
    dto::Int32 userState;
    dto::Int32 type;
    dto::String uniqueUserName;
    dto::String firstName;
    dto::String lastName;
    dto::UInt32 userStatus;
    dto::String companyTag;
    dto::String password;
    // The keys are data, not declared members, so a new key needs no change to the table and is
    // not refused as an unknown field.
    dto::Pairs properties;
    dto::Int32 allowedModels;
    dto::Int64 trainingExpiration;
    // The reader accepts 0 to 255 and refuses the whole body for 256 or -1. Assignments in C++
    // have no such check: storing 300 keeps only the low 8 bits, which is 44.
    dto::UInt8 pinValidityMonths;
    dto::Int64 remainingDaysUntilPasswordExpiration;
    // Unsigned, so a subtraction that would go below zero wraps: 3 minus 4 gives 4294967295, and
    // that number would be written as it is. Compare before subtracting.
    dto::UInt32 remainingLoginTries;
    dto::UInt32 failedLoginsForLock;
    static const dto::Schema& Describe();
};

struct UserData {
    dto::Int32 type;
    dto::String uniqueUserName;
    dto::String firstName;
    dto::String lastName;
    dto::String companyTag;
    // A body that omits the password and one that gives null both arrive as null, while "" arrives
    // as a set but empty text.
    dto::String password;
    dto::Int32 allowedModels;
    dto::Int64 trainingExpiration;
    dto::UInt8 pinValidityMonths;
    dto::Int64 remainingDaysUntilPasswordExpiration;
    dto::UInt32 remainingLoginTries;
    dto::UInt32 failedLoginsForLock;
    static const dto::Schema& Describe();
};

// Each user is read into a temporary and moved in only when complete, and a fault in one fails the
// whole body. The work therefore never sees a half-read user, but any of the three may still be
// null.
struct SiteInitData {
    dto::Object<UserData> systemAdministrator;
    dto::Object<UserData> userAdministrator1;
    dto::Object<UserData> userAdministrator2;
    static const dto::Schema& Describe();
};

struct LoginSessionData {
    dto::String loginSessionId;
    dto::String public_key;
    dto::Boolean password_is_missing;
    static const dto::Schema& Describe();
};

struct UserIds {
    dto::ListOf<UserId> userIds;
    static const dto::Schema& Describe();
};

struct ComponentSerialNumber {
    dto::String name;
    dto::String serialNumber;
    static const dto::Schema& Describe();
};

struct WifiData {
    dto::String ssid;
    dto::String passphrase;
    static const dto::Schema& Describe();
};

struct SelfTestResult {
    dto::Boolean passed;
    dto::String data;
    static const dto::Schema& Describe();
};

struct SelfTestResults {
    dto::ListOf<SelfTestResult> tests;
    static const dto::Schema& Describe();
};

struct Component {
    dto::String name;
    dto::String serialNumber;
    dto::Int64 usageSeconds;
    static const dto::Schema& Describe();
};

struct Components {
    dto::ListOf<Component> components;
    static const dto::Schema& Describe();
};

// A NaN or infinite reading is written as null, so a client cannot tell it from a field that was
// never set.
struct BatteryData {
    dto::Float32 voltage;
    dto::Float32 current;
    dto::Float32 temperature;
    dto::Float32 charge;
    dto::Int32 battery_health;
    dto::Int32 critical_battery_health;
    static const dto::Schema& Describe();
};

struct WifiInfoData {
    dto::String ssid;
    dto::String strength;
    static const dto::Schema& Describe();
};

struct ReportFilter {
    dto::String language;
    // A missing bound arrives as null and 0 as a set value, so the two can be told apart. The
    // reader does not check that fromTime lies before toTime, nor that limit and offset are not
    // negative.
    dto::Int64 fromTime;
    dto::Int64 toTime;
    // Wider than the Int32 category of ReportEntry; narrowing it would drop the upper 32 bits.
    dto::Int64 categories;
    dto::String firstName;
    dto::String lastName;
    dto::String uniqueUserName;
    dto::Int64 userTypes;
    dto::Int64 limit;
    dto::Int64 offset;
    static const dto::Schema& Describe();
};

struct ReportEntry {
    dto::Int64 id;
    dto::Int64 time;
    dto::String localtime;
    dto::String timezone;
    dto::Int32 category;
    dto::String userFirstName;
    dto::String userLastName;
    dto::String uniqueUserName;
    dto::Int32 userType;
    dto::String message;
    dto::Int32 parameterType;
    dto::String stringParameter;
    static const dto::Schema& Describe();
};

struct ReportEntries {
    dto::ListOf<ReportEntry> entries;
    static const dto::Schema& Describe();
};

struct Address {
    dto::String line1;
    dto::String line2;
    dto::String line3;
    static const dto::Schema& Describe();
};

struct CertificateData {
    dto::String certificateType;
    dto::String examinee;
    dto::String instrumentType;
    dto::String instrumentLabel;
    // Held by value inside an optional, which needs the complete type, so Address has to be
    // defined before this struct.
    dto::Object<Address> customerAddress;
    dto::String headUniqueId;
    dto::String headFwVersion;
    dto::String baseSerialNumber;
    dto::String baseHwVersion;
    dto::String baseFwVersion;
    dto::Int64 lastAdjustmentDate;
    dto::String lastAdjustmentDateString;
    dto::String lastAdjustmentReferenceDeviceSerialNumber;
    dto::Int64 calibrationDate;
    dto::String calibrationDateString;
    dto::String calibrationUserName;
    dto::String calibrationCompany;
    dto::String calibrationCertificateId;
    // This list and those below are read separately: their lengths may differ and single elements
    // may be null. Code that pairs them by index must check both.
    dto::ListOf<std::string> calibrationResult;
    dto::ListOf<std::string> referenceDeviceType;
    dto::ListOf<std::string> referenceDeviceSerialNumber;
    dto::ListOf<std::string> referenceDeviceHwVersion;
    dto::ListOf<std::string> referenceDeviceFwVersion;
    dto::ListOf<std::string> referenceDeviceCalibrationDate;
    dto::ListOf<float> relativeDeviations;
    dto::ListOf<float> referenceMeasurementsFlow;
    dto::ListOf<float> referenceMeasurementsPressure;
    dto::ListOf<float> referenceMeasurementsTemperature;
    dto::ListOf<float> referenceMeasurementsHumidity;
    dto::String measurementsOperationMode;
    dto::ListOf<std::string> measurementsLidType;
    dto::ListOf<std::string> measurementsSlot;
    dto::ListOf<float> measurementsTargetFlow;
    dto::ListOf<float> measurementsFlow;
    dto::ListOf<float> measurementsPressure;
    dto::ListOf<float> measurementsTemperature;
    dto::ListOf<float> measurementsHumidity;
    static const dto::Schema& Describe();
};

// The first eighteen fields match CertificateData. Moving them to a shared base class needs care:
// a pointer to an inherited member names the base, so MemberOf::Get would cast the untyped object
// pointer straight to the base, which is right only if the base starts at the object's own
// address.
struct TimeCertificateData {
    dto::String certificateType;
    dto::String examinee;
    dto::String instrumentType;
    dto::String instrumentLabel;
    dto::Object<Address> customerAddress;
    dto::String headUniqueId;
    dto::String headFwVersion;
    dto::String baseSerialNumber;
    dto::String baseHwVersion;
    dto::String baseFwVersion;
    dto::Int64 lastAdjustmentDate;
    dto::String lastAdjustmentDateString;
    dto::String lastAdjustmentReferenceDeviceSerialNumber;
    dto::Int64 calibrationDate;
    dto::String calibrationDateString;
    dto::String calibrationUserName;
    dto::String calibrationCompany;
    dto::String calibrationCertificateId;
    // One text here, but a list of texts in CertificateData, so the two objects' JSON is not
    // interchangeable at this member.
    dto::String calibrationResult;
    dto::Float32 relativeDeviation;
    dto::Float32 calibrationTargetTimeInSeconds;
    dto::Float32 referenceTimeInSeconds;
    dto::String referenceTimeServerAddress;
    dto::Float32 measurementTimeInSeconds;
    static const dto::Schema& Describe();
};

struct AmbientConditions {
    dto::Float32 pressure;
    dto::Float32 temperature;
    dto::Float32 relativeHumidity;
    static const dto::Schema& Describe();
};

struct AnemometerDeviceInfo {
    dto::Int32 hw_version;
    // As a number it cannot keep trailing zeros: 1.10 and 1.1 are the same value.
    dto::Float64 fw_version;
    dto::Int32 pcb_version;
    dto::Int32 reg_serial;
    dto::String pcb_serial;
    dto::Int32 calib_interval;
    dto::String manifac_date;
    dto::String reg_date;
    dto::String calib_date;
    dto::Int32 runtime;
    dto::Float32 impdamp_limit;
    static const dto::Schema& Describe();
};

struct AnemometerValues {
    dto::Object<AmbientConditions> ambient_conditions;
    dto::Float32 standardVolumeFlow;
    dto::Float32 volumeFlow;
    static const dto::Schema& Describe();
};

struct CalibrationPoint {
    dto::UInt32 slot;
    dto::String lidType;
    dto::String operationalUnit;
    dto::Float32 targetFlowRate;
    static const dto::Schema& Describe();
};

struct CalibrationProgressData {
    dto::Int32 status;
    dto::Int32 calibrationType;
    dto::String currentProcedure;
    dto::Int32 currentStep;
    dto::Int32 stepCount;
    static const dto::Schema& Describe();
};

struct CalibrationValidity {
    dto::Int32 validityDays;
    dto::Int32 validityMonths;
    static const dto::Schema& Describe();
};

struct Credentials {
    dto::String uniqueUserName;
    dto::String encryptedPassword;
    static const dto::Schema& Describe();
};

struct ErrorData {
    dto::Int32 code;
    dto::String description;
    static const dto::Schema& Describe();
};

struct DeviceErrors {
    // A null object and an object with null fields are written differently: "base":null against
    // "base":{"code":null,"description":null}.
    dto::Object<ErrorData> base;
    dto::Object<ErrorData> head;
    static const dto::Schema& Describe();
};

struct FlowValues {
    dto::Float32 pressure;
    dto::Float32 temperature;
    dto::Float32 massFlow;
    static const dto::Schema& Describe();
};

struct HeadException {
    dto::Int32 exception_type;
    dto::String message;
    static const dto::Schema& Describe();
};

struct NetworkInterfaceInfo {
    dto::String name;
    dto::String ip;
    dto::String bcast;
    dto::String mask;
    dto::String hwAddress;
    static const dto::Schema& Describe();
};

struct Information {
    dto::String deviceName;
    dto::String serialNumber;
    dto::String hardwareVersion;
    dto::String baseOsVersion;
    dto::String baseImageVersion;
    dto::String baseSwVersion;
    dto::String instrumentLabel;
    dto::String publicSiteKey;
    dto::ListOf<NetworkInterfaceInfo> networkInterfaces;
    static const dto::Schema& Describe();
};

struct IsValidated {
    dto::Boolean status;
    dto::String reason;
    dto::String authorization;
    dto::String uniqueUserName;
    static const dto::Schema& Describe();
};

struct SimulatorValues {
    dto::Object<AmbientConditions> ambient_conditions;
    dto::Object<FlowValues> flow1;
    dto::Object<FlowValues> flow2;
    dto::Float32 meanMassFlow;
    dto::Float32 standardVolumeFlow;
    dto::Float32 volumeFlow;
    dto::Float32 motorVoltage;
    dto::Float32 motorCurrent;
    dto::UInt32 rpm;
    dto::Float32 pwm;
    // Carries its own ambient_conditions, separate from the one at the top of this object; setting
    // one leaves the other unchanged.
    dto::Object<AnemometerValues> anemometer;
    static const dto::Schema& Describe();
};

struct StartCalibrationData {
    dto::Int32 calibrationType;
    // Null when the body leaves it out, which is not the same as false; the work has to decide
    // what a missing value means.
    dto::Boolean performAdjustment;
    dto::ListOf<CalibrationPoint> calibrationPoints;
    static const dto::Schema& Describe();
};

struct StartTimeCalibrationData {
    dto::Int32 calibrationType;
    dto::String timeServer;
    static const dto::Schema& Describe();
};

struct ErrorStatusDto {
    dto::String status;
    dto::Int32 code;
    dto::String message;
    static const dto::Schema& Describe();
};
// Every data object of the API, korvan::web's and the mesh store's, once each;
// and one of them by its type name (nothing when no object has that name).
std::span<const dto::Schema* const> AllDataObjects();
// Test the result before use, as an unknown name gives a null pointer. JsonBody stores the same
// schema name in Body::typeName, so names must be unique for a lookup to be unambiguous.
const dto::Schema* FindDataObject(std::string_view name);

// A list field of texts; each element is its text up to the first NUL character.
dto::List<std::string> ToStringList(const std::vector<std::string>& texts);

}  // namespace korvan::web
