#pragma once

#include <memory>

#include "kesto-utils/IReportWriter.h"

namespace korvan {

// The audit-trail writer handed to the power components: forwards every
// operation unchanged to the report store's writer.
class ReportWriterToKestoPowerAdapter : public kesto::IReportWriter {
public:
    explicit ReportWriterToKestoPowerAdapter(std::shared_ptr<kesto::IReportWriter> writer) :
        writer_(std::move(writer))
    {
    }

    void Write(int category, const std::string& message) override { writer_->Write(category, message); }
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                            std::uint8_t flag = 0) override
    {
        writer_->WriteWithParameter(category, message, parameter, flag);
    }
    void WriteWithKeyValue(int category, const std::string& message, const std::string& key,
                           const std::string& value) override
    {
        writer_->WriteWithKeyValue(category, message, key, value);
    }
    void WriteWithInteger(int category, const std::string& message, int value) override
    {
        writer_->WriteWithInteger(category, message, value);
    }
    void WriteWithValue(int category, const std::string& message, kesto::ReportValueUnit unit, float value) override
    {
        writer_->WriteWithValue(category, message, unit, value);
    }
    void WriteCode(kesto::ErrorCode code) override { writer_->WriteCode(code); }
    void WriteCodeWithParameter(kesto::ErrorCode code, const std::string& parameter) override
    {
        writer_->WriteCodeWithParameter(code, parameter);
    }

private:
    std::shared_ptr<kesto::IReportWriter> writer_;
};

}  // namespace korvan
