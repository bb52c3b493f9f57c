// Head update data: any document either names a plain file inside the resource
// directory (no "/" and no "..", a digest of 32 bytes when one is given) or is
// refused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 65536) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);
    Json::Value document;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // The settings file loader catches the reader's exceptions (nesting too deep) the same way.
    try {
        if (!reader->parse(text, text + size, &document, &errors)) {
            return 0;
        }
    } catch (const Json::Exception&) {
        return 0;
    }
    const auto parsed = korvan::core::ParseSimpleHeadUpdateData(document);
    if (parsed && (parsed->name.find('/') != std::string::npos || parsed->name.find("..") != std::string::npos)) {
        __builtin_trap();
    }
    return 0;
}
