#include "korvan-logic/web/Dtos.h"

#include "web/DtoFields.h"

// Flow and time calibration, certificates, seal, validity and the checks beside them.
namespace korvan::web {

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

const dto::Schema& LeakTestProgress::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(LeakTestProgress, state),
    };
    static constexpr dto::Schema schema{"LeakTestProgress", fields};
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

}  // namespace korvan::web
