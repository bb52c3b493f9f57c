#include "kesto-utils/Log.h"

INITIALIZE_EASYLOGGINGPP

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
    el::Loggers::reconfigureLogger("default", conf);
}

}  // namespace kesto
