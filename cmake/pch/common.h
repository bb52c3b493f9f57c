// Headers nearly every source file of the project reads, parsed once per
// target instead of once per file: in the sanitizer build three quarters of a
// typical file's compile time went to parsing them. Only stable system
// headers belong here, each behind __has_include so that a target whose
// include path lacks one still builds; nothing here may depend on a macro a
// source file defines.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <forward_list>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#if __has_include(<sigc++/sigc++.h>)
#include <sigc++/sigc++.h>
#endif
#if __has_include(<json/json.h>)
#include <json/json.h>
#endif
// The logging library's settings come with its target's compile definitions:
// only targets that link it read it here.
#if defined(ELPP_THREAD_SAFE) && __has_include(<easylogging++.h>)
#include <easylogging++.h>
#endif
#if __has_include(<glibmm.h>)
#include <glibmm.h>
#endif
#if __has_include(<gtkmm/label.h>)
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/fixed.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#endif
