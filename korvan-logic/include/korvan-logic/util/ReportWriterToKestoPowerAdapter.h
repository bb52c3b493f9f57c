#pragma once

#include <memory>

#include "kesto-utils/IReportWriter.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/report/NamedActor.h"

namespace korvan {

// The audit-trail writer handed to the power components: forwards every
// operation unchanged to the report store's writer, as the instrument's own
// rows (power states, the battery, the charger): they name nobody, whatever
// act or procedure was under way when the power components wrote them.
class ReportWriterToKestoPowerAdapter : public kesto::IReportWriter {
public:
    explicit ReportWriterToKestoPowerAdapter(std::shared_ptr<kesto::IReportWriter> writer) :
        writer_(std::move(writer))
    {
    }

    void Write(int category, const std::string& message) override
    {
        const kesto::TaskContext::Scope itself(report::Nobody());
        writer_->Write(category, message);
    }
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                            std::uint8_t flag = 0) override
    {
        const kesto::TaskContext::Scope itself(report::Nobody());
        writer_->WriteWithParameter(category, message, parameter, flag);
    }
    void WriteWithKeyValue(int category, const std::string& message, const std::string& key,
                           const std::string& value) override
    {
        const kesto::TaskContext::Scope itself(report::Nobody());
        writer_->WriteWithKeyValue(category, message, key, value);
    }
    void WriteWithInteger(int category, const std::string& message, int value) override
    {
        const kesto::TaskContext::Scope itself(report::Nobody());
        writer_->WriteWithInteger(category, message, value);
    }
    void WriteWithValue(int category, const std::string& message, kesto::ReportValueUnit unit, float value) override
    {
        const kesto::TaskContext::Scope itself(report::Nobody());
        writer_->WriteWithValue(category, message, unit, value);
    }
    void WriteCode(kesto::ErrorCode code) override
    {
        const kesto::TaskContext::Scope itself(report::Nobody());
        writer_->WriteCode(code);
    }
    void WriteCodeWithParameter(kesto::ErrorCode code, const std::string& parameter) override
    {
        const kesto::TaskContext::Scope itself(report::Nobody());
        writer_->WriteCodeWithParameter(code, parameter);
    }

private:
    std::shared_ptr<kesto::IReportWriter> writer_;
};

}  // namespace korvan
