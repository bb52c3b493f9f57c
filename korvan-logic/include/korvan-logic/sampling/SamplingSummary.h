#pragma once

#include <optional>
#include <string>

#include "kesto-utils/Enums.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/sampling/SamplingStatus.h"

namespace korvan {

class WritableSamplingStatus;

// The record of one finished sampling run: its status fields and who ran it on
// which instrument. Stored in the archive as JSON and read back from it.
class SamplingSummary : public SamplingStatus {
public:
    SamplingSummary(const WritableSamplingStatus& status, std::string serialNumber, std::string label,
                    kesto::UserName userName, std::string uniqueName, std::string timeZone,
                    kesto::UserType userType);
    // Rebuilds a record from its stored JSON text; never throws. What cannot be
    // read keeps its default and is logged.
    explicit SamplingSummary(const std::string& json);

    // "key: value" pairs joined by ", ".
    std::string ToString() const;
    // The stored form.
    std::string ToJsonString() const;
    // The web answer for the newest result: the stored form without the head
    // exception and warnings, and with the export status. An interrupted run
    // keeps its mark and the volume it drew.
    std::string ToWebJson() const;

    // Pieces of the text forms, shared with the sampling XML.
    std::string GetStartTimeText() const;
    std::string GetEndTimeText() const;
    std::string GetUserText() const;
    std::string GetVolumeText() const;
    std::string GetFlowRateText() const;
    std::string GetCalibrationLidType() const;
    static std::string GetDelayText(std::chrono::seconds delay);

    std::string uniqueName;
    kesto::UserName userName;
    kesto::UserType userType = kesto::UserType::kUndefined;
    std::string serialNumber;
    std::optional<std::string> label;
    // Row id of the archive entry the record was read from; in no text form.
    int entryId = 0;
    // The run was cut off (crash or power loss) and archived at the next start
    // from what was known when it began. Stored only when set, so the records
    // of ended runs keep their form.
    bool interrupted = false;
};

// The result text with the numbers of the warnings or the head exception.
std::string GetExportStatusText(const SamplingSummary& summary);

}  // namespace korvan
