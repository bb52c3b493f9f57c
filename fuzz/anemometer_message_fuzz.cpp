// Messages from the anemometer's links (serial port, browser): whatever arrives
// is decoded or dropped, never ends the program.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kesto-utils/GlibMainloop.h"
#include "korvan-logic/device/AnemometerController.h"

namespace {

// Keeps the slot given to SetMessageReceivedCallback in a public field, so the fuzz entry can play
// the remote side: it hands the link to a new controller, calls the slot once with the whole
// input, then asks for the measurement and device information.
class OneMessageLink : public korvan::IAnemometerCommunication {
public:
    bool SendMessage(const std::string&) override { return true; }
    void SetMessageReceivedCallback(sigc::slot<void(std::string)> slot) override { callback = std::move(slot); }
    sigc::slot<void(std::string)> callback;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto loop = std::make_shared<kesto::glib::Mainloop>();
    korvan::AnemometerController controller(loop, std::make_shared<korvan::PellanCommands>(),
                                            std::make_shared<korvan::PellanDataTypeConverter>());
    controller.SetErrorCallback([](kesto::ErrorCode) {});
    auto link = std::make_shared<OneMessageLink>();
    // The first byte's low bit picks the flag yet stays in the message: 0x31 gives true, 0x30
    // false, and empty input false without touching data[0].
    controller.SetCommunication(link, size > 0 && (data[0] & 1U) != 0);
    link->callback(std::string(reinterpret_cast<const char*>(data), size));
    controller.GetCurrentMeasurement();
    controller.GetDeviceInfo();
    return 0;
}
