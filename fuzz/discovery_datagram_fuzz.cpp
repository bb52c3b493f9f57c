// Discovery datagrams: any bytes are either refused with a reason or read into
// a message that, written again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <netinet/in.h>

#include "korvan-logic/mesh-lib/DiscoveryMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const kesto::mesh::DiscoveryParse parsed = kesto::mesh::ParseDiscoveryDatagram(datagram);
    if (!parsed.message) {
        if (parsed.error.empty()) {
            __builtin_trap();
        }
        kesto::mesh::PrintableDatagram(datagram);
        return 0;
    }
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    const kesto::mesh::DiscoveredHost host(sender, 1, *parsed.message);
    const std::string again = kesto::mesh::BuildDiscoveryDatagram(*parsed.message);
    const kesto::mesh::DiscoveryParse reread = kesto::mesh::ParseDiscoveryDatagram(again);
    // Written again a message may grow past the limit (escapes); otherwise it
    // must read back, and unchanged when its text was plain ASCII (the writer
    // replaces malformed UTF-8).
    bool ascii = true;
    for (std::size_t i = 0; i < size; ++i) {
        ascii = ascii && data[i] < 0x80;
    }
    if (again.size() <= kesto::mesh::kMaxDiscoveryDatagram && !reread.message) {
        __builtin_trap();
    }
    if (ascii && again.size() <= kesto::mesh::kMaxDiscoveryDatagram &&
        ( reread.message->hash != host.GetHash() || reread.message->siteId != host.GetSiteId() ||
         reread.message->version != host.GetVersion() || reread.message->utcTime != parsed.message->utcTime ||
         reread.message->sequence != parsed.message->sequence ||
         reread.message->addresses != parsed.message->addresses ||
         reread.message->instance != parsed.message->instance)) {
        __builtin_trap();
    }
    return 0;
}
