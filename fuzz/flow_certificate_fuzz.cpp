// Flow certificates read back from the head: any text is refused or gives a
// document whose accessors, lists and signature check never fail, and whose
// styled text reads back to the same document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvan-logic/gas/calibration/FlowCertificateData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto certificate = korvan::gas::FlowCertificateData::FromJsonString(text);
    if (!certificate) {
        return 0;
    }
    static_cast<void>(certificate->IsSigned());
    static_cast<void>(certificate->HaveAllPointsPassed());
    static_cast<void>(certificate->GetStringList("Calibration", "Result"));
    static_cast<void>(certificate->GetFloatList("Measurements", "TargetFlow"));
    static_cast<void>(certificate->GetIntList("Measurements", "Slot"));
    static_cast<void>(certificate->GetStringAt("Anemometer", "SerialNumber", 0));
    static_cast<void>(certificate->CheckDeviceSignature({}));
    const std::string styled = certificate->ToStyledString();
    if (styled.size() > korvan::CertificateBase::kMaxTextSize) {
        return 0;
    }
    const auto again = korvan::gas::FlowCertificateData::FromJsonString(styled);
    if (!again || again->GetJson() != certificate->GetJson()) {
        __builtin_trap();
    }
    return 0;
}
