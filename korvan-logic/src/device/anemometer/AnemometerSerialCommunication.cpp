#include "korvan-logic/device/anemometer/AnemometerSerialCommunication.h"

#include <thread>

#include "kesto-utils/Log.h"
#include "korvan-logic/device/anemometer/PellanCommands.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan {

namespace {

constexpr std::size_t kReadPiece = 254;
constexpr auto kReadPause = std::chrono::milliseconds(5);

bool EndsMessage(const std::string& text)
{
    return text.size() >= 4 && text.compare(text.size() - 3, 3, "}\r\n") == 0;
}

}  // namespace

AnemometerSerialCommunication::AnemometerSerialCommunication(std::shared_ptr<kesto::IUart> uart,
                                                             std::shared_ptr<report::IAudittrailWriter> writer,
                                                             sigc::slot<void(kesto::ErrorCode)> errorSlot) :
    uart_(std::move(uart)), writer_(std::move(writer)), errorSlot_(std::move(errorSlot))
{
    initialized_ = false;
    if (!uart_->Open()) {
        Fail(kUnableToConfigure, "Could not configure uart communication");
    }
    if (!uart_->SetBaudrate(kesto::UartBaudrate::Baud1200)) {
        Fail(kUnableToConfigure, "Could not set baud rate");
    }
    initialized_ = true;
    if (!SendBaudrateCommand(kesto::UartBaudrate::Baud230400)) {
        initialized_ = false;
        Fail(kUnableToConfigure, "Could not set baudrate on anemometer");
        return;
    }
    if (!uart_->SetBaudrate(kesto::UartBaudrate::Baud230400)) {
        // The anemometer now runs at the new rate and the port does not: no link.
        initialized_ = false;
        Fail(kUnableToConfigure, "Could not set baud rate on korvan");
        return;
    }
    if (writer_) {
        writer_->Write(report::IAudittrailWriter::kCategoryCalibration, "Anenometer initialized");
    }
    LOG(DEBUG) << "Successfully initialized anemometer";
}

AnemometerSerialCommunication::~AnemometerSerialCommunication()
{
    LOG(DEBUG) << "Close connection";
    uart_->Close();
}

void AnemometerSerialCommunication::Fail(kesto::ErrorCode code, const std::string& text)
{
    LOG(ERROR) << text;
    Report(code, text);
}

void AnemometerSerialCommunication::Report(kesto::ErrorCode code, const std::string& text)
{
    if (writer_) {
        writer_->WriteCodeWithParameter(code, text);
    }
    if (!errorSlot_.empty() && !errorSlot_.blocked()) {
        errorSlot_(code);
    }
}

bool AnemometerSerialCommunication::SendMessage(const std::string& message)
{
    if (!initialized_) {
        LOG(ERROR) << "Tried to send message to uninitialized anemometer";
        return false;
    }
    std::string reply;
    if (!Write(message) || !Read(&reply)) {
        return false;
    }
    // A copy: the callback may send the next request, which replaces nothing here
    // but must not see a slot destroyed under it.
    const auto callback = callback_;
    if (!callback.empty()) {
        callback(reply);
    }
    return true;
}

void AnemometerSerialCommunication::SetMessageReceivedCallback(sigc::slot<void(std::string)> callback)
{
    callback_ = std::move(callback);
}

bool AnemometerSerialCommunication::Write(const std::string& message)
{
    LOG(TRACE) << "Sending to anemometer: " << message;
    if (!uart_->Write(std::vector<uint8_t>(message.begin(), message.end()))) {
        LOG(ERROR) << "Could not write " << message << " to device ";
        Report(kResponseTimedOut, "Could not write to anemometer");
        return false;
    }
    LOG(TRACE) << "Successfully sent message";
    return true;
}

bool AnemometerSerialCommunication::Read(std::string* reply)
{
    // A device that keeps sending without ever ending a message (a wrong rate,
    // another serial device) must not hold the main loop or grow the reply.
    const auto deadline = std::chrono::steady_clock::now() + kReplyDeadline;
    std::string text;
    for (;;) {
        std::this_thread::sleep_for(kReadPause);
        const auto piece = uart_->Read(kReadPiece);
        if (!piece || piece->empty()) {
            LOG(ERROR) << "Could not read from device";
            Report(kResponseTimedOut, "Could not read from anemometer");
            return false;
        }
        text.append(piece->begin(), piece->end());
        if (EndsMessage(text)) {
            LOG(TRACE) << "Successfully read message: " << text;
            *reply = std::move(text);
            return true;
        }
        if (text.size() > kMaxReplySize || std::chrono::steady_clock::now() >= deadline) {
            LOG(ERROR) << "Could not read from device: reply incomplete after " << text.size() << " bytes";
            Report(kResponseTimedOut, "Could not read from anemometer");
            return false;
        }
    }
}

bool AnemometerSerialCommunication::SendBaudrateCommand(kesto::UartBaudrate rate)
{
    return SendMessage(PellanCommands::GetBaudrateRequest(static_cast<int>(rate)));
}

}  // namespace korvan
