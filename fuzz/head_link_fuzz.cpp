// Head link framing: arbitrary bytes from the head's line go through the data
// link and transport; every receive ends, and nothing is read or written outside
// the message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kesto-simplehead/comm/Transport.h"

namespace {

// Serves the fuzz input as the bytes arriving on the line; swallows writes.
class InputTransceiver : public kesto::IRawDataTransceiver {
public:
    explicit InputTransceiver(std::string input) : input_(std::move(input)) {}

    bool Write(const std::string&) override { return true; }
    bool Write(std::uint8_t) override { return true; }
    bool Write(const std::vector<std::uint8_t>&) override { return true; }
    std::string Read(std::size_t n) override
    {
        std::string part = input_.substr(offset_, n);
        offset_ += part.size();
        return part;
    }
    std::vector<std::uint8_t> ReadBytes(std::size_t n) override
    {
        const std::string part = Read(n);
        return {part.begin(), part.end()};
    }
    bool SetTimeout(unsigned) override { return true; }
    unsigned GetTimeout() override { return 0; }
    bool SetBaudrate(kesto::UartBaudrate) override { return true; }
    bool SetParityBit(kesto::UartParityBit) override { return true; }
    std::optional<kesto::UartBaudrate> GetBaudrate() override { return std::nullopt; }
    std::optional<kesto::UartParityBit> GetParityBit() override { return std::nullopt; }
    bool Flush() override { return true; }
    int GetFileDescriptor() override { return -1; }
    bool Exhausted() const { return offset_ >= input_.size(); }

private:
    std::string input_;
    std::size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto line = std::make_shared<InputTransceiver>(std::string(reinterpret_cast<const char*>(data), size));
    kesto::Transport transport(std::make_shared<kesto::DataLink>(line, 2));
    // Alternate a small and a full-size receiver so that both size checks run.
    for (int round = 0; !line->Exhausted() && round < 1000; ++round) {
        std::string message;
        transport.ReceiveOverTransport(&message, round % 2 == 0 ? 300 : kesto::Transport::kMaxMessageSize);
        if (message.size() > kesto::Transport::kMaxMessageSize) {
            __builtin_trap();
        }
    }
    transport.SendOverTransport("x");
    return 0;
}
