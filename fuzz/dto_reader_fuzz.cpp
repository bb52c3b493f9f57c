// The strict reader of request bodies: any bytes are read, refused with a text,
// or found to be the JSON null; whatever is read writes back to a text that
// reads again to the same object, and is refused with a NUL or bytes after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvan-logic/web/Dtos.h"

namespace {

template <class T>
void RoundTrip(std::string_view body)
{
    T object;
    const auto result = korvan::web::dto::ReadBody(body, object);
    if (result.outcome == korvan::web::dto::ReadOutcome::Unreadable && result.error.empty()) {
        std::abort();
    }
    if (result.outcome != korvan::web::dto::ReadOutcome::Read) {
        return;
    }
    for (const std::string_view tail : {std::string_view("\0", 1), std::string_view("\0x", 2), std::string_view("x")}) {
        T cut;
        if (korvan::web::dto::ReadBody(std::string(body) + std::string(tail), cut).outcome ==
            korvan::web::dto::ReadOutcome::Read) {
            std::abort();
        }
    }
    const std::string written = korvan::web::dto::ToJson(object);
    T again;
    if (korvan::web::dto::ReadBody(written, again).outcome != korvan::web::dto::ReadOutcome::Read ||
        korvan::web::dto::ToJson(again) != written) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte picks the object, so one corpus covers every field type.
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
    case 0: RoundTrip<korvan::web::UserStateData>(body); break;
    case 1: RoundTrip<korvan::web::StartCalibrationData>(body); break;
    case 2: RoundTrip<korvan::web::SiteInitData>(body); break;
    case 3: RoundTrip<korvan::web::CertificateData>(body); break;
    case 4: RoundTrip<korvan::web::SimulatorValues>(body); break;
    default: RoundTrip<korvan::web::AnemometerDeviceInfo>(body); break;
    }
    return 0;
}
