#pragma once

// The conversions of a remote sampling start, apart for their tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvan::gas {
class CalibrationPoint;
}

namespace korvan::web::sampling {

// Decimal integer as far as it goes ("15s" gives 15); empty when no digit
// starts it or it leaves the signed 32-bit range.
std::optional<std::int64_t> ConvertDelay(const std::string& text);
// The lid as a query gives it: every "%XX" decoded first, then every "+" a
// blank, the one an escape "%2B" gave too (a lid never holds a plus sign).
std::string DecodeLid(const std::string& text);
// Lower case, with "lid " in front unless it starts so already.
std::string NormaliseLid(std::string lid);
// The first point whose lower-cased lid equals lid and whose flow rate lies
// within 0.1 of flowRate; null when none does.
std::shared_ptr<gas::CalibrationPoint> MatchCalibrationPoint(
    const std::vector<std::shared_ptr<gas::CalibrationPoint>>& points, const std::string& lid, float flowRate);

}  // namespace korvan::web::sampling
