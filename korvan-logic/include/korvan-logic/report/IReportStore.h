#pragma once

#include <cstdint>
#include <string>

#include "kesto-utils/IReportWriter.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::report {

// The report store as the application sees it: the shared libraries' writer
// first, the application's audit-trail writer second. The operations both bases
// name are declared again here so that a call through this view is unambiguous.
class IReportStore : public kesto::IReportWriter, public IAudittrailWriter {
public:
    static constexpr int kCategoryWarning = 1;
    static constexpr int kCategoryError = 2;
    static constexpr int kCategorySettings = 3;
    static constexpr int kCategoryUser = 4;
    static constexpr int kCategoryTechnical = 5;

    void Write(int category, const std::string& message) override = 0;
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                            std::uint8_t flag) override = 0;
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter) override = 0;
    void WriteCode(kesto::ErrorCode code) override = 0;
    void WriteCodeWithParameter(kesto::ErrorCode code, const std::string& parameter) override = 0;
};

}  // namespace korvan::report
