#pragma once

#include <array>
#include <string>

namespace korvan {

// Finds out once, at construction, what the program runs on: the instrument's own
// board, the QEMU emulation of an ARM board, another virtual machine, or none of
// these.
class MachineTypeDetector {
public:
    static constexpr int kUnknown = 0;
    static constexpr int kKorvanHardware = 1;
    static constexpr int kKorvanQemu = 2;
    static constexpr int kVirtualMachine = 3;

    // Looks at the machine's own /proc.
    MachineTypeDetector();
    // Looks at rootDirectory + "/proc/..." instead.
    explicit MachineTypeDetector(const std::string& rootDirectory);

    int GetMachineType() const { return type_; }
    const std::string& GetMachineTypeName() const { return names_[static_cast<std::size_t>(type_)]; }

private:
    std::array<std::string, 4> names_{"UNKNOWN", "KORVAN_HARDWARE", "KORVAN_QEMU", "VIRTUAL_MACHINE"};
    int type_ = kUnknown;
};

}  // namespace korvan
