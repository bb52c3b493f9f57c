#pragma once

#include <string>

namespace kesto {

// Wraps every run of ASCII digits in "<sub>" and "</sub>", so that chemical
// formulas show their indices lowered: "CO2" gives "CO<sub>2</sub>".
std::string AddSubscriptMarkup(const std::string& text);

// A text given either as a message id, translated through the message
// catalogue, or as a fixed text that is shown as it stands.
struct TranslatableText {
    std::string messageId;
    std::string fixedText;

    // Empty without a message id; the fixed text when there is one; otherwise
    // the catalogue's translation of the message id.
    std::string GetTranslated() const;
    // Both are empty without a message id.
    std::string GetMessageIdWithSubscript() const;
    std::string GetTranslatedWithSubscript() const;
};

// Two texts of ASCII letters and digits only; a text with any other character
// is kept empty. Two pairs are equal when their first texts are.
class AlphanumericPair {
public:
    AlphanumericPair() = default;
    explicit AlphanumericPair(const std::string& first);
    AlphanumericPair(const std::string& first, const std::string& second);

    const std::string& GetFirst() const { return first_; }
    const std::string& GetSecond() const { return second_; }
    bool IsEmpty() const { return first_.empty(); }
    bool operator==(const AlphanumericPair& other) const { return first_ == other.first_; }

    // True for letters and digits only, and for the empty text.
    static bool IsAlphanumeric(const std::string& text);

private:
    std::string first_;
    std::string second_;
};

}  // namespace kesto
