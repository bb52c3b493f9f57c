#include <cstdlib>

#include <gtest/gtest.h>

#include "kesto-utils/Log.h"

// Test entry: the logger "default" in the instrument's format; standard output only
// when KORVAN_TEST_LOG is set, so test output stays readable.
int main(int argc, char** argv)
{
    kesto::ConfigureDefaultLogger();
    if (std::getenv("KORVAN_TEST_LOG") == nullptr) {
        el::Configurations quiet;
        quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        el::Loggers::reconfigureAllLoggers(quiet);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
