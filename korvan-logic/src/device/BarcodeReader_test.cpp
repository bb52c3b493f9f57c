/*
 * Feeds text pieces to a reader and compares the lines its callback receives. A table of cases
 * covers where lines are cut, how long they may grow and which bytes are dropped, with one shared
 * test body that runs each case on a fresh reader. Two further tests cover the callback itself:
 * what stays buffered when it is registered, replaced or removed, and its removing itself in the
 * middle of a call.
 */
#include "korvan-logic/device/BarcodeReader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"

namespace korvan {
namespace {

using Lines = std::vector<std::string>;

// The pieces go to OnTextReceived one by one, so a case can split a line or a character between
// calls. The name becomes the test's suffix, so it must be unique and made of letters and digits.
struct AssemblyCase {
    const char* name;
    std::vector<std::string> pieces;
    Lines lines;
};

class BarcodeReaderAssembly : public ::testing::TestWithParam<AssemblyCase> {};

// The whole vector is compared, so a callback made too often or out of order fails as surely as
// wrong text.
TEST_P(BarcodeReaderAssembly, CutsLinesAtTheFirstLineEndAndDropsTheRest)
{
    BarcodeReader reader;
    Lines lines;
    reader.RegisterCallback([&lines](const std::string& line) { lines.push_back(line); });
    for (const auto& piece : GetParam().pieces) {
        reader.OnTextReceived(piece);
    }
    EXPECT_EQ(lines, GetParam().lines);
}

// InvalidSequencesDropped relies on the second byte's range: after \xED it ends at 0x9F, so \xA0
// clears the sequence and the \x80 behind it is stray. A second line end gives an empty line when
// it comes in a piece of its own, but goes with the dropped rest when it is in the same piece.
// Literals such as "\x07" "B" are split because the hex escape would take the B as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BarcodeReaderAssembly,
    ::testing::Values(AssemblyCase{"KeyByKey", {"A", "B", "C", "\r"}, {"ABC"}},
                      AssemblyCase{"LineFeed", {"12", "34\n"}, {"1234"}},
                      AssemblyCase{"RestOfThePieceDropped", {"A\rB"}, {"A"}},
                      AssemblyCase{"RestDroppedThenNextLine", {"A\rB", "C\r"}, {"A", "C"}},
                      AssemblyCase{"TwoEndsInARowGiveAnEmptyLine", {"X\r", "\n"}, {"X", ""}},
                      AssemblyCase{"CarriageReturnAndLineFeedInOnePiece", {"X\r\n"}, {"X"}},
                      AssemblyCase{"NoEndNoLine", {"ABC"}, {}},
                      AssemblyCase{"Utf8Kept", {"\xC3\xA4", "1\r"}, {"\xC3\xA4" "1"}},
                      AssemblyCase{"ControlCharactersStripped", {"A\x07" "B\tC\x1B\x7F\r"}, {"ABC"}},
                      AssemblyCase{"LongLineCut", {std::string(300, 'x') + "\r"}, {std::string(256, 'x')}},
                      AssemblyCase{"LongLineKeyByKeyCut", {std::string(200, 'a'), std::string(200, 'b'), "\n"},
                                   {std::string(200, 'a') + std::string(56, 'b')}},
                      AssemblyCase{"Utf8CountedAsOneAndNeverCut",
                                   {std::string(255, 'x') + "\xC3\xA4\xC3\xB6\r"},
                                   {std::string(255, 'x') + "\xC3\xA4"}},
                      AssemblyCase{"AfterACutLineTheNextStartsEmpty", {std::string(300, 'x') + "\r", "OK\r"},
                                   {std::string(256, 'x'), "OK"}},
                      // One lead byte and a million continuation bytes: one character.
                      AssemblyCase{"StrayContinuationBytesDropped",
                                   {"A\xC3", std::string(1000000, '\x80'), "\r"}, {"A\xC3\x80"}},
                      AssemblyCase{"LongestCharactersCappedInBytes", {[] {
                                       std::string text;
                                       for (int i = 0; i < 300; ++i) {
                                           // Four bytes a character: 300 of them make 1200 bytes
                                           // and the 256 that are kept make 1024, so the byte cap
                                           // must not be below that.
                                           text += "\xF0\x9F\x98\x80";
                                       }
                                       return text + "\r";
                                   }()},
                                   {[] {
                                       std::string text;
                                       for (int i = 0; i < 256; ++i) {
                                           text += "\xF0\x9F\x98\x80";
                                       }
                                       return text;
                                   }()}},
                      AssemblyCase{"InvalidSequencesDropped",
                                   {"a\xC0\xAF" "b\xED\xA0\x80" "c\xF4\x90\x80\x80" "d\xF5\x80" "e\xFF"
                                    "f\xE2\x82" "g\xC3", "\r"},
                                   {"abcdefg"}},
                      AssemblyCase{"C1ControlsDroppedOtherCharactersKept",
                                   {"\xC2\x85" "A\xC2\x9F" "B\xC2\xA0\xE2\x82\xAC\xF4\x8F\xBF\xBF\r"},
                                   {"AB\xC2\xA0\xE2\x82\xAC\xF4\x8F\xBF\xBF"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BarcodeReader, WithoutCallbackLinesAreDroppedAndUnregisterEmptiesTheBuffer)
{
    kesto::testing::LogCapture log;
    BarcodeReader reader;
    Lines lines;
    reader.OnTextReceived("lost\r");
    // Registering clears nothing, so this text waits for the callback; the line ended above went
    // with its buffer.
    reader.OnTextReceived("AB");
    reader.RegisterCallback([&lines](const std::string& line) { lines.push_back("first " + line); });
    reader.RegisterCallback([&lines](const std::string& line) { lines.push_back("second " + line); });
    EXPECT_EQ(log.Count("Callback registered"), 2);
    reader.OnTextReceived("C\r");
    EXPECT_EQ(lines, (Lines{"second ABC"}));

    reader.OnTextReceived("half");
    reader.UnregisterCallback();
    // Ends a line while no callback is set, so the X is gone too and the next line starts empty.
    reader.OnTextReceived("X\r");
    reader.RegisterCallback([&lines](const std::string& line) { lines.push_back("third " + line); });
    reader.OnTextReceived("Y\r");
    EXPECT_EQ(lines, (Lines{"second ABC", "third Y"})) << "the text before the unregister is gone";
}

TEST(BarcodeReader, ACallbackMayUnregisterItself)
{
    BarcodeReader reader;
    Lines lines;
    reader.RegisterCallback([&](const std::string& line) {
        // Clears the stored callback while it runs. The push_back after it still has its captures
        // because the reader calls a copy.
        reader.UnregisterCallback();
        lines.push_back(line);
    });
    reader.OnTextReceived("ONE\r");
    reader.OnTextReceived("TWO\r");
    EXPECT_EQ(lines, (Lines{"ONE"}));
    reader.RegisterCallback([&](const std::string& line) { lines.push_back("again " + line); });
    reader.OnTextReceived("THREE\r");
    EXPECT_EQ(lines, (Lines{"ONE", "again THREE"})) << "the reader stays usable";
}

}  // namespace
}  // namespace korvan
