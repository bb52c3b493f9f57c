#pragma once

#include <memory>

#include "kesto-utils/Signal.h"

namespace korvan {

// Stand-in until the peripheral devices are built: carries the device events
// that the application controller listens to, and nothing else.
class DeviceManager {
public:
    explicit DeviceManager(std::shared_ptr<kesto::IMainloop> mainloop) :
        MemoryStickConnectionChanged(mainloop), TypeCChanged(mainloop)
    {
    }

    // true when a memory stick is plugged in, false when it is removed.
    kesto::Signal<bool> MemoryStickConnectionChanged;
    // Every USB Type-C event.
    kesto::Signal<> TypeCChanged;
};

}  // namespace korvan
