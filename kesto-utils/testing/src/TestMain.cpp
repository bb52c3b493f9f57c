#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kesto-utils/Log.h"

namespace {

// Window tests run in parallel, each on the X server CTest gave it: the resource
// "xserver" with the id "x<display number>" (see scripts/test.sh). Without such an
// allocation DISPLAY stays as the caller set it.
void UseAllocatedXServer()
{
    const char* allocation = std::getenv("CTEST_RESOURCE_GROUP_0_XSERVER");
    if (allocation == nullptr) {
        return;
    }
    const std::string text = allocation;
    const std::string marker = "id:x";
    const auto start = text.find(marker);
    if (start == std::string::npos) {
        return;
    }
    const auto end = text.find(',', start);
    const std::string number = text.substr(start + marker.size(), end == std::string::npos ? end : end - start - marker.size());
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
}

}  // namespace

// Test entry: the logger "default" in the instrument's format; standard output only
// when KORVAN_TEST_LOG is set, so test output stays readable.
int main(int argc, char** argv)
{
    UseAllocatedXServer();
    kesto::ConfigureDefaultLogger();
    if (std::getenv("KORVAN_TEST_LOG") == nullptr) {
        el::Configurations quiet;
        quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        el::Loggers::reconfigureAllLoggers(quiet);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
