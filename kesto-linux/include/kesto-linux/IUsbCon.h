#pragma once

namespace kesto {

// Whether a USB host has talked to the instrument since a reference point.
class IUsbCon {
public:
    virtual ~IUsbCon() = default;

    // Takes the present state as the new reference point and forgets an earlier
    // detection.
    virtual void ResetDetection() = 0;

    // True once a host has been seen since the last ResetDetection; it stays true
    // until the next ResetDetection.
    virtual bool IsConnected() = 0;
};

}  // namespace kesto
