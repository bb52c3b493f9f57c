#pragma once

// The one way into the logging library, so that every unit sees the same settings.
#include <easylogging++.h>

namespace kesto {

// Configures the logger "default" with the instrument's entry format
// ("%datetime  %func  %level  %msg"), writing to standard output and, when
// a file name is given, to that file.
void ConfigureDefaultLogger(const std::string& file = {});

}  // namespace kesto
