#pragma once

#include <string>

#include <sigc++/sigc++.h>

namespace korvan {

// A text-message link to the anemometer (serial port, simulator or a browser's
// WebSocket). Each message is one complete protocol message, CR LF included.
class IAnemometerCommunication {
public:
    virtual ~IAnemometerCommunication() = default;
    // True when the link took the message (the serial link: and a reply came back).
    virtual bool SendMessage(const std::string& message) = 0;
    // Receives every complete incoming message.
    virtual void SetMessageReceivedCallback(sigc::slot<void(std::string)> callback) = 0;
};

}  // namespace korvan
