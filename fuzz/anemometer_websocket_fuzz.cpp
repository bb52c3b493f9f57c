// What a browser relays through the anemometer's WebSocket: messages of any
// content, joined from the socket's frames, reach the anemometer controller
// on the main loop and are decoded or dropped; nothing ends the program.
// The first byte splits the rest into up to eight messages.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kesto-utils/GlibMainloop.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/web/WebSocketListener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto loop = std::make_shared<kesto::glib::Mainloop>();
    if (size == 0) {
        return 0;
    }
    korvan::AnemometerController controller(loop, std::make_shared<korvan::PellanCommands>(),
                                            std::make_shared<korvan::PellanDataTypeConverter>());
    controller.SetErrorCallback([](kesto::ErrorCode) {});
    auto listener = korvan::web::WebSocketListener::Create();
    const auto channel = listener->GetChannel();
    channel->OnOpened([](std::string) {}, [] {});
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    controller.SetCommunication(listener);
    const std::size_t parts = 1 + (data[0] & 7U);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t piece = text.size() / parts + 1;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        channel->OnMessage(text.substr(at, piece));
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    controller.GetCurrentMeasurement();
    controller.GetDeviceInfo();
    channel->OnClosed("fuzz");
    listener.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return 0;
}
