#pragma once

#include <memory>

namespace kesto {

class ILed;
class StatusLedController;

// Keeps one request of the status LED active for as long as it lives.
class LedStatusToken {
public:
    ~LedStatusToken();
    LedStatusToken(const LedStatusToken&) = delete;
    LedStatusToken& operator=(const LedStatusToken&) = delete;

private:
    friend class StatusLedController;
    struct Requests;
    enum class Kind { PowerOn, Busy };
    LedStatusToken(std::weak_ptr<Requests> requests, Kind kind);

    std::weak_ptr<Requests> requests_;
    Kind kind_;
};

// Stand-in until the power library exists: decides the status LED's pattern
// from the requests alive. Busy (blinking) wins over power-on (steady); with no
// request the LED is off.
class StatusLedController {
public:
    // A null LED only counts the requests.
    explicit StatusLedController(std::shared_ptr<ILed> led);
    ~StatusLedController();
    StatusLedController(const StatusLedController&) = delete;
    StatusLedController& operator=(const StatusLedController&) = delete;

    // Applies the pattern of the requests alive.
    void UpdateLed();
    std::shared_ptr<LedStatusToken> RequestPowerOnIndication();
    std::shared_ptr<LedStatusToken> RequestBusyIndication();

    int GetBusyRequestCount() const;
    int GetPowerOnRequestCount() const;

private:
    std::shared_ptr<LedStatusToken> Request(LedStatusToken::Kind kind);

    std::shared_ptr<LedStatusToken::Requests> requests_;
};

}  // namespace kesto
