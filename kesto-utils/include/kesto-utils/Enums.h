#pragma once

namespace kesto {

// The enumerations below are keys of stored data, exports and the REST API; their
// texts are in EnumTexts.h. Values outside the enumerators can reach them from
// stored data, so every text function has an answer for any value.

// Category of an audit-trail entry.
enum class AuditTrailCategory : int {
    kWarning = 1,
    kError = 2,
    kSettings = 3,
    kUser = 4,
    kTechnical = 5,
    kSampling = 6,
    kCalibration = 7,
};

enum class UserStatus : int {
    kUndefined = 0,
    kActive = 1,
    kBlocked = 2,
    kArchived = 3,
};

enum class UserType : int {
    kUndefined = 0,
    kOperator = 1,
    kUserAdmin = 2,
    kSysAdmin = 3,
    kServiceEngineer = 4,
    kUserlessMode = 5,
};

// Wi-Fi authentication; kUnknown stands for neither of the two methods.
enum class WifiAuthMethod : int {
    kUnknown = 0,
    kPsk = 1,
    kEapTls = 2,
};

}  // namespace kesto
