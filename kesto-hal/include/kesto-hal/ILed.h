#pragma once

namespace kesto {

class ILed {
public:
    enum class LedPattern : int {
        // Switched line driven high.
        High = 0,
        // Switched line driven low.
        Low = 1,
        // Gate line driven low; without a gate the switched line is released.
        Off = 2,
        // The switched line blinks with a period of one second.
        Blinking = 3,
        // The same values named by what the status LED shows.
        LedOff = High,
        LedOn = Low,
        HwBlinking = Off,
        SwBlinking = Blinking,
    };

    virtual ~ILed() = default;
    virtual void SetLedPattern(LedPattern pattern) = 0;
    // 0..100: the low part of each blink period, from 100 ms to 1000 ms.
    virtual void SetBlinkValue(unsigned value) = 0;
};

}  // namespace kesto
