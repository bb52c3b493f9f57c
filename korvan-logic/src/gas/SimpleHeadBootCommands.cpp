/*
 * Speaks a boot loader's byte protocol over a borrowed serial line. While the object lives the
 * line runs at 57600 baud with even parity; the destructor puts back the former settings. Init
 * comes first, then the commands, each sent as a code with its complement and followed by an
 * acknowledge before further parts go out. A step that fails or times out ends its command, and
 * the result is then false or empty.
 */
#include "korvan-logic/gas/SimpleHeadBootCommands.h"

#include <sstream>

#include "kesto-utils/Log.h"

namespace korvan::gas {

// The settings are saved in the initialiser list, before the body changes them. A rate or parity
// that cannot be read is replaced by 115200 baud or no parity, which the destructor will then set.
SimpleHeadBootCommands::SimpleHeadBootCommands(std::shared_ptr<kesto::IRawDataTransceiver> transceiver) :
    transceiver_(std::move(transceiver)),
    savedBaudrate_(transceiver_->GetBaudrate().value_or(kesto::UartBaudrate::Baud115200)),
    savedParity_(transceiver_->GetParityBit().value_or(kesto::UartParityBit::None)),
    savedTimeout_(transceiver_->GetTimeout())
{
    transceiver_->Flush();
    transceiver_->SetTimeout(kTimeoutMilliseconds);
    transceiver_->SetBaudrate(kesto::UartBaudrate::Baud57600);
    transceiver_->SetParityBit(kesto::UartParityBit::Even);
    transceiver_->Flush();
    // Nothing of the message protocol may be taken for a boot-loader answer.
    while (!transceiver_->ReadBytes(1).empty()) {
    }
}

SimpleHeadBootCommands::~SimpleHeadBootCommands()
{
    transceiver_->SetBaudrate(savedBaudrate_);
    transceiver_->SetParityBit(savedParity_);
    transceiver_->SetTimeout(savedTimeout_);
}

bool SimpleHeadBootCommands::SendCommand(Command command)
{
    const auto code = static_cast<std::uint8_t>(command);
    if (!transceiver_->Write(std::vector<std::uint8_t>{code, static_cast<std::uint8_t>(code ^ 0xFF)})) {
        LOG(ERROR) << "Could not write command: " << static_cast<char>(code);
        return false;
    }
    return true;
}

bool SimpleHeadBootCommands::HasAcknowledgeReceived()
{
    const auto answer = transceiver_->ReadBytes(1);
    if (answer.empty()) {
        LOG(ERROR) << "Timeout occured";
        return false;
    }
    if (answer[0] != kAck) {
        LOG(ERROR) << "Did not receive Acknowledge";
        return false;
    }
    return true;
}

bool SimpleHeadBootCommands::HasAckOrNackReceived()
{
    const auto answer = transceiver_->ReadBytes(1);
    if (answer.empty()) {
        LOG(ERROR) << "Timeout occured";
        return false;
    }
    if (answer[0] != kAck && answer[0] != kNack) {
        LOG(ERROR) << "Did not receive Acknowledge or Nacknowledge";
        return false;
    }
    return true;
}

bool SimpleHeadBootCommands::SendAddress(std::uint32_t address)
{
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                    static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    // The check byte is the exclusive or of the four address bytes, which go high byte first:
    // 0x08001234 is sent as 08 00 12 34 2E.
    bytes.push_back(static_cast<std::uint8_t>(bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]));
    if (!transceiver_->Write(bytes)) {
        LOG(ERROR) << "Could not send address to device";
        return false;
    }
    return HasAcknowledgeReceived();
}

bool SimpleHeadBootCommands::Init()
{
    if (!transceiver_->Write(kInit)) {
        LOG(ERROR) << "Could not write command: " << static_cast<char>(kInit);
        return false;
    }
    // Either answer shows that the loader is listening. The second try lets one time-out or one
    // stray byte pass before giving up.
    if (!HasAckOrNackReceived() && !HasAckOrNackReceived()) {
        return false;
    }
    LOG(INFO) << "Simple head bootload ready to receive commands";
    return true;
}

bool SimpleHeadBootCommands::WriteUnprotect()
{
    // Two acknowledges are awaited in turn; the command has not succeeded after the first.
    return SendCommand(Command::WriteUnprotect) && HasAcknowledgeReceived() && HasAcknowledgeReceived();
}

std::optional<std::string> SimpleHeadBootCommands::Get()
{
    if (!SendCommand(Command::Get) || !HasAcknowledgeReceived()) {
        return std::nullopt;
    }
    const auto count = transceiver_->ReadBytes(1);
    if (count.empty()) {
        LOG(ERROR) << "Timeout occured";
        return std::nullopt;
    }
    // The count byte is one less than the number of bytes that follow, so n is at least 1 and
    // bytes[0] exists below once the size has been checked.
    const std::size_t n = static_cast<std::size_t>(count[0]) + 1;
    const auto bytes = transceiver_->ReadBytes(n);
    if (bytes.size() != n) {
        LOG(ERROR) << "Timeout occured";
        return std::nullopt;
    }
    if (!HasAcknowledgeReceived()) {
        return std::nullopt;
    }
    // The high nibble is the whole part, the low nibble the tenths: 0x31 becomes 3.1 and 0x30
    // prints as 3.
    const std::uint8_t version = bytes[0];
    std::ostringstream text;
    text << static_cast<float>(version & 0x0F) / 10.0F + static_cast<float>(version >> 4);
    return text.str();
}

bool SimpleHeadBootCommands::ExtendedErase(std::uint8_t page)
{
    if (!SendCommand(Command::ExtendedErase) || !HasAcknowledgeReceived()) {
        return false;
    }
    // The last byte is the exclusive or of those before it: 0xFF twice gives 0x00, and page 5
    // gives 00 00 00 05 05. The value 0xFF selects the special request, so it cannot name a single
    // page.
    const std::vector<std::uint8_t> request =
        page == 0xFF ? std::vector<std::uint8_t>{0xFF, 0xFF, 0x00} : std::vector<std::uint8_t>{0x00, 0x00, 0x00, page, page};
    if (!transceiver_->Write(request)) {
        LOG(ERROR) << "Could not send erase request to device";
        return false;
    }
    return HasAcknowledgeReceived();
}

std::optional<std::vector<std::uint8_t>> SimpleHeadBootCommands::ReadMemory(std::uint32_t address, std::size_t length)
{
    if (length < 1 || length > 256) {
        LOG(ERROR) << "Read length out of range: " << length;
        return std::nullopt;
    }
    if (!SendCommand(Command::ReadMemory) || !HasAcknowledgeReceived() || !SendAddress(address)) {
        return std::nullopt;
    }
    // Length less one fits 1 to 256 into a byte: 256 is sent as 0xFF with the complement 0x00.
    const auto n = static_cast<std::uint8_t>(length - 1);
    if (!transceiver_->Write(std::vector<std::uint8_t>{n, static_cast<std::uint8_t>(n ^ 0xFF)}) ||
        !HasAcknowledgeReceived()) {
        return std::nullopt;
    }
    auto data = transceiver_->ReadBytes(length);
    if (data.empty()) {
        return std::nullopt;
    }
    return data;
}

bool SimpleHeadBootCommands::WriteMemory(const std::vector<std::uint8_t>& data, std::uint32_t address)
{
    if (data.empty() || data.size() > 256) {
        LOG(ERROR) << "Write length out of range: " << data.size();
        return false;
    }
    if (!SendCommand(Command::WriteMemory) || !HasAcknowledgeReceived() || !SendAddress(address)) {
        return false;
    }
    std::vector<std::uint8_t> request;
    request.reserve(data.size() + 2);
    request.push_back(static_cast<std::uint8_t>(data.size() - 1));
    request.insert(request.end(), data.begin(), data.end());
    // The checksum covers the length byte as well as the data: for the data 10 20 in hex the
    // request is 01 10 20 31.
    std::uint8_t checksum = 0;
    for (const auto byte : request) {
        checksum ^= byte;
    }
    request.push_back(checksum);
    if (!transceiver_->Write(request)) {
        LOG(ERROR) << "Could not send data to device";
        return false;
    }
    return HasAcknowledgeReceived();
}

}  // namespace korvan::gas
