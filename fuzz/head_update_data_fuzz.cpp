// Head update data: any document either names a plain file inside the resource
// directory (no "/" and no "..", a digest of 32 bytes when one is given) or is
// refused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "kesto-utils/JsonText.h"
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 65536) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);
    Json::Value document;
    if (!kesto::ParseJsonText(std::string_view(text, size), document)) {
        return 0;
    }
    const auto parsed = korvan::core::ParseSimpleHeadUpdateData(document);
    if (parsed && (parsed->name.find('/') != std::string::npos || parsed->name.find("..") != std::string::npos)) {
        __builtin_trap();
    }
    return 0;
}
