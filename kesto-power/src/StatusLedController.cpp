#include "kesto-power/StatusLedController.h"

#include <utility>

#include "kesto-hal/ILed.h"

namespace kesto {

struct LedStatusToken::Requests {
    std::shared_ptr<ILed> led;
    int powerOn = 0;
    int busy = 0;

    void Apply() const
    {
        if (!led) {
            return;
        }
        if (busy > 0) {
            led->SetLedPattern(ILed::LedPattern::Blinking);
        } else if (powerOn > 0) {
            led->SetLedPattern(ILed::LedPattern::High);
        } else {
            led->SetLedPattern(ILed::LedPattern::Off);
        }
    }
};

LedStatusToken::LedStatusToken(std::weak_ptr<Requests> requests, Kind kind) :
    requests_(std::move(requests)), kind_(kind)
{
}

LedStatusToken::~LedStatusToken()
{
    const auto requests = requests_.lock();
    if (!requests) {
        return;
    }
    (kind_ == Kind::Busy ? requests->busy : requests->powerOn) -= 1;
    requests->Apply();
}

StatusLedController::StatusLedController(std::shared_ptr<ILed> led) :
    requests_(std::make_shared<LedStatusToken::Requests>())
{
    requests_->led = std::move(led);
}

StatusLedController::~StatusLedController() = default;

void StatusLedController::UpdateLed()
{
    requests_->Apply();
}

std::shared_ptr<LedStatusToken> StatusLedController::RequestPowerOnIndication()
{
    return Request(LedStatusToken::Kind::PowerOn);
}

std::shared_ptr<LedStatusToken> StatusLedController::RequestBusyIndication()
{
    return Request(LedStatusToken::Kind::Busy);
}

int StatusLedController::GetBusyRequestCount() const
{
    return requests_->busy;
}

int StatusLedController::GetPowerOnRequestCount() const
{
    return requests_->powerOn;
}

std::shared_ptr<LedStatusToken> StatusLedController::Request(LedStatusToken::Kind kind)
{
    (kind == LedStatusToken::Kind::Busy ? requests_->busy : requests_->powerOn) += 1;
    requests_->Apply();
    return std::shared_ptr<LedStatusToken>(new LedStatusToken(requests_, kind));
}

}  // namespace kesto
