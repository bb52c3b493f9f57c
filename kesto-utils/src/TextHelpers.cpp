/*
 * Marks digit runs as subscript, translates message ids through gettext and holds pairs of purely
 * alphanumeric strings. Characters are compared with ASCII ranges, so the results do not depend on
 * the locale.
 */
#include "kesto-utils/TextHelpers.h"

#include <libintl.h>

namespace kesto {
namespace {

bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsAsciiLetterOrDigit(char c)
{
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string AddSubscriptMarkup(const std::string& text)
{
    std::string marked;
    marked.reserve(text.size());
    bool inRun = false;
    for (const char c : text) {
        const bool digit = IsAsciiDigit(c);
        if (digit && !inRun) {
            marked += "<sub>";
        } else if (!digit && inRun) {
            marked += "</sub>";
        }
        inRun = digit;
        marked += c;
    }
    // Text such as "CO2" ends inside a run, which the loop has not closed.
    if (inRun) {
        marked += "</sub>";
    }
    return marked;
}

std::string TranslatableText::GetTranslated() const
{
    // The id is tested first, so a fixed text without an id yields nothing. It also keeps gettext
    // from being asked for "", which returns the catalogue's header.
    if (messageId.empty()) {
        return {};
    }
    if (!fixedText.empty()) {
        return fixedText;
    }
    return gettext(messageId.c_str());
}

std::string TranslatableText::GetMessageIdWithSubscript() const
{
    return messageId.empty() ? std::string() : AddSubscriptMarkup(messageId);
}

std::string TranslatableText::GetTranslatedWithSubscript() const
{
    return messageId.empty() ? std::string() : AddSubscriptMarkup(GetTranslated());
}

AlphanumericPair::AlphanumericPair(const std::string& first) : AlphanumericPair(first, std::string()) {}

// An unsuitable text is dropped whole rather than filtered: "LID 1" becomes empty, not "LID1".
AlphanumericPair::AlphanumericPair(const std::string& first, const std::string& second) :
    first_(IsAlphanumeric(first) ? first : std::string()),
    second_(IsAlphanumeric(second) ? second : std::string())
{
}

bool AlphanumericPair::IsAlphanumeric(const std::string& text)
{
    for (const char c : text) {
        if (!IsAsciiLetterOrDigit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace kesto
