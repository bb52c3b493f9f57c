#pragma once

#include <array>

#include "kesto-power/PowerManager.h"

namespace korvan::report::later_rows {

// Rows written after the act they belong to (at a later touch, a later read,
// by a timer, as the power state changes), each with whose it is. The code
// writes them from here; a test writes each one at its act, after its
// author's login ended and after another person logged in, and checks its
// author each time.
enum class Author {
    kStarter,  // the run's or procedure's starter, whoever is logged in by then
    kNobody,   // the instrument by itself
};

struct LaterRow {
    const char* message;
    Author author;
};

inline constexpr const char* kSamplingResult = "Sampling result";
inline constexpr const char* kPlateRemoved = "Agar plate removed";
inline constexpr const char* kSelfTestFinished = "Self test finished";
inline constexpr const char* kCleaningEnded = "Cleaning mode ended";
inline constexpr const char* kUnrowedWebOpens = "Login sessions opened from the network without a row of their own";
inline constexpr const char* kDefaultPowerMode = kesto::PowerManager::kDefaultModeRow;

inline constexpr std::array<LaterRow, 6> kLaterRows{{
    {kSamplingResult, Author::kStarter},
    {kPlateRemoved, Author::kStarter},
    {kSelfTestFinished, Author::kStarter},
    {kCleaningEnded, Author::kStarter},
    {kUnrowedWebOpens, Author::kNobody},
    {kDefaultPowerMode, Author::kNobody},
}};

}  // namespace korvan::report::later_rows
