#include <cstdlib>

#include "kesto-utils/Log.h"

namespace kesto {

void ConfigureDefaultLogger(const std::string& file)
{
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Format, "%datetime  %func  %level  %msg");
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "true");
    conf.setGlobally(el::ConfigurationType::ToFile, file.empty() ? "false" : "true");
    if (!file.empty()) {
        conf.setGlobally(el::ConfigurationType::Filename, file);
    }
    // The terminal gets INFO and above; TRACE and DEBUG only when asked for with
    // KORVAN_LOG_VERBOSE (the log file, once configured, has them all).
    const char* verbose = std::getenv("KORVAN_LOG_VERBOSE");
    if (verbose == nullptr || *verbose == '\0') {
        conf.set(el::Level::Trace, el::ConfigurationType::ToStandardOutput, "false");
        conf.set(el::Level::Debug, el::ConfigurationType::ToStandardOutput, "false");
    }
    el::Loggers::reconfigureLogger("default", conf);
}

}  // namespace kesto
