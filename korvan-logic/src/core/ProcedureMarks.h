#pragma once

#include <string_view>

#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/IReportStore.h"

namespace korvan::core {

// What tells a procedure that the program's end cut off: the end kept beside
// the trail from before its start is answered (a request) or taken (a touch)
// until the procedure has written its own.
struct ProcedureMark {
    std::string_view domain;
    report::IReportStore::Procedure procedure;
    const char* message;
    int category;
    // The procedure's own states keep and end the mark (they know when it runs
    // and when its end row is written); the controller only tells the mark of
    // a start that they never took over. Otherwise the controller keeps it
    // while the domain is under way.
    bool keptByItsStates;
};

inline constexpr ProcedureMark kProcedureMarks[] = {
    {"FlushModeState", report::IReportStore::Procedure::kFlush, "Flush interrupted",
     report::IAudittrailWriter::kCategoryTechnical, true},
    {"FlowCalibration", report::IReportStore::Procedure::kFlowCalibration, "Flow calibration interrupted",
     report::IAudittrailWriter::kCategoryCalibration, true},
    {"TimeCalibration", report::IReportStore::Procedure::kTimeCalibration, "Time calibration interrupted",
     report::IAudittrailWriter::kCategoryCalibration, false},
    {"LeakTest", report::IReportStore::Procedure::kLeakTest, "Leak test interrupted",
     report::IAudittrailWriter::kCategoryTechnical, false},
    {"LeakTestNonInteractive", report::IReportStore::Procedure::kLeakTest, "Leak test interrupted",
     report::IAudittrailWriter::kCategoryTechnical, false},
    {"ManualTimerCheck", report::IReportStore::Procedure::kTimerCheck, "Manual timer check interrupted",
     report::IAudittrailWriter::kCategoryTechnical, false},
    {"CleaningMode", report::IReportStore::Procedure::kCleaning, "Cleaning interrupted",
     report::IAudittrailWriter::kCategoryTechnical, false},
};

// The mark of a procedure domain; nullptr for a domain that is none.
constexpr const ProcedureMark* ProcedureMarkOf(std::string_view domain)
{
    for (const auto& mark : kProcedureMarks) {
        if (mark.domain == domain) {
            return &mark;
        }
    }
    return nullptr;
}

}  // namespace korvan::core
