#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The head's enumerations, declared here so that code which only passes head
// exceptions around needs not the whole generated message schema.
namespace Head {
enum class Function : std::uint8_t;
enum class DeviceState : std::uint8_t;
enum class ExceptionType : std::int16_t;
}  // namespace Head

namespace korvan::gas {

// An exception or warning reported by the sampling head.
struct Exception {
    Head::ExceptionType type{};
    Head::DeviceState state{};  // the head's state when it was reported
    std::string message;
    std::optional<Head::Function> function;  // the command whose answer carried it
};

// "Exception:\n", the function when known, the head state, the type and the message.
std::string ToString(const Exception& exception);

}  // namespace korvan::gas
