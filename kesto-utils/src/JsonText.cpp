#include "kesto-utils/JsonText.h"

#include <exception>
#include <memory>

#include <json/reader.h>

namespace kesto {

bool ParseJsonText(std::string_view text, Json::Value& value, std::string* errors, std::size_t maxSize)
{
    std::string ignored;
    std::string& message = errors != nullptr ? *errors : ignored;
    if (text.size() > maxSize) {
        message = "The document is too large";
        return false;
    }
    try {
        // Making a reader costs more than parsing a short text: each thread keeps its own.
        thread_local const std::unique_ptr<Json::CharReader> reader = [] {
            Json::CharReaderBuilder builder;
            builder["stackLimit"] = static_cast<Json::UInt>(kJsonMaxDepth);
            return std::unique_ptr<Json::CharReader>(builder.newCharReader());
        }();
        Json::Value parsed;
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &message)) {
            return false;
        }
        value = std::move(parsed);
        return true;
    } catch (const std::exception& exception) {
        // The reader throws when the nesting limit is passed.
        message = exception.what();
        return false;
    }
}

}  // namespace kesto
