/*
 * Determines the machine once, during construction, from the device tree and, failing that, from
 * the processor information. Both paths hang below a root directory, so another tree can be
 * examined in place of the running system.
 */
#include "korvan-logic/MachineTypeDetector.h"

#include <filesystem>
#include <fstream>

namespace korvan {

MachineTypeDetector::MachineTypeDetector() : MachineTypeDetector("/") {}

MachineTypeDetector::MachineTypeDetector(const std::string& rootDirectory)
{
    const std::filesystem::path root(rootDirectory);
    {
        // The entries of this file are separated by NUL characters, so its first
        // line is the whole file.
        std::ifstream compatible(root / "proc/device-tree/compatible", std::ios::binary);
        std::string line;
        if (compatible && std::getline(compatible, line)) {
            if (line.find("imx6ul") != std::string::npos) {
                type_ = kKorvanHardware;
            } else if (line.find("arm,vexpress") != std::string::npos) {
                type_ = kKorvanQemu;
            }
        }
    }
    // A recognised board outranks the hypervisor flag, which is therefore not even looked for.
    if (type_ != kUnknown) {
        return;
    }
    std::ifstream cpuinfo(root / "proc/cpuinfo");
    std::string line;
    // If the file cannot be opened, the loop ends at once and the type stays unknown.
    while (std::getline(cpuinfo, line)) {
        if (line.find("hypervisor") != std::string::npos) {
            type_ = kVirtualMachine;
            break;
        }
    }
}

}  // namespace korvan
