/*
 * Builds a small proc tree for each machine in a table and checks the name and number the detector
 * derives from it. A last test runs the detector on the real system.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/MachineTypeDetector.h"

using namespace std::string_literals;

namespace {

const std::string kVmCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\n"
    "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep hypervisor lahf_lm\n\n";
const std::string kPlainCpuinfo = "processor\t: 0\nflags\t\t: fpu vme de pse tsc msr\n\n";

// An empty optional means that the file is not created at all, which differs from an empty file.
struct Machine {
    const char* description;
    std::optional<std::string> compatible;
    std::optional<std::string> cpuinfo;
    const char* expectedName;
    int expectedType;
};

TEST(MachineTypeDetectorTest, RecognisesTheMachineFromItsProcFiles)
{
    // The s suffix keeps the NUL separators: the first text has 26 characters, while a plain
    // literal would end after 14. That row also carries the hypervisor flag, to show that the
    // device tree wins.
    const std::vector<Machine> machines{
        {"instrument board", "fsl,imx6ul-evk\0fsl,imx6ul\0"s, kVmCpuinfo, "KORVAN_HARDWARE", 1},
        {"board emulation", "arm,vexpress,v2p-ca9\0arm,vexpress\0"s, kPlainCpuinfo, "KORVAN_QEMU", 2},
        {"virtual machine", std::nullopt, kVmCpuinfo, "VIRTUAL_MACHINE", 3},
        {"other board in a virtual machine", "raspberrypi,4-model-b\0brcm,bcm2711\0"s, kVmCpuinfo,
         "VIRTUAL_MACHINE", 3},
        {"other board", "raspberrypi,4-model-b\0"s, kPlainCpuinfo, "UNKNOWN", 0},
        {"plain machine", std::nullopt, kPlainCpuinfo, "UNKNOWN", 0},
        {"nothing readable", std::nullopt, std::nullopt, "UNKNOWN", 0},
    };
    for (const auto& machine : machines) {
        kesto::testing::TempDir root;
        std::filesystem::create_directories(root.Path() / "proc/device-tree");
        if (machine.compatible) {
            root.WriteFile("proc/device-tree/compatible", *machine.compatible);
        }
        if (machine.cpuinfo) {
            root.WriteFile("proc/cpuinfo", *machine.cpuinfo);
        }
        const korvan::MachineTypeDetector detector(root.Path().string());
        EXPECT_EQ(detector.GetMachineTypeName(), machine.expectedName) << machine.description;
        EXPECT_EQ(detector.GetMachineType(), machine.expectedType) << machine.description;
    }
}

TEST(MachineTypeDetectorTest, DetectsThisMachineWithoutFailing)
{
    // The result depends on where the test runs, so only the range from 0 to 3 can be checked.
    const korvan::MachineTypeDetector detector;
    EXPECT_GE(detector.GetMachineType(), 0);
    EXPECT_LE(detector.GetMachineType(), 3);
}

}  // namespace
