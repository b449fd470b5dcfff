/*
 * Checks trimming and lowercasing of UTF-8 text, including bytes that are not valid UTF-8. The two
 * trims treat blanks alike and differ at line ends: one removes them, the other stops at them.
 */
#include "VEQTandrel/platform/UnicodeText.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

using namespace platform;

TEST(UnicodeText, TrimsWhitespaceAndLineEndsOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    // Only the ends are trimmed, so the blank inside "x y" stays. The byte order mark and the
    // zero-width space are invisible, but Unicode does not class them as white space.
    const Case cases[] = {
        {"ascii blanks", " \t\r\n\v\fx y\n ", "x y"},
        {"ideographic and no-break spaces", "\xE3\x80\x80\xC2\xA0标题\xE3\x80\x80", "标题"},
        {"line and paragraph separators, NEL", "\xE2\x80\xA8\xC2\x85x\xE2\x80\xA9", "x"},
        {"byte order mark and zero-width space stay", "\xEF\xBB\xBFx\xE2\x80\x8B", "\xEF\xBB\xBFx\xE2\x80\x8B"},
        {"only blanks", " \n\xE3\x80\x80", ""},
        {"invalid bytes stay", "\xFF \xFE", "\xFF \xFE"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnicodeText::trimWhitespaceAndNewlines(c.text), c.trimmed);
    }
}

// A line's carriage return must survive the trim so that it spoils the line, as a stray byte would.
TEST(UnicodeText, TrimsTabsAndSpacesButKeepsLineEnds) {
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"tabs and spaces", "\t  x y \t", "x y"},
        {"ideographic and no-break spaces", "\xE3\x80\x80\xC2\xA0x\xE3\x80\x80", "x"},
        {"carriage return stays", "x\r", "x\r"},
        {"line feed and vertical tab stay", "\nx\v", "\nx\v"},
        {"line separator stays", "x\xE2\x80\xA8", "x\xE2\x80\xA8"},
        {"only spaces", " \t ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnicodeText::trimTabsAndSpaces(c.text), c.trimmed);
    }
}

TEST(UnicodeText, LowercasesTheWholeText) {
    EXPECT_EQ(UnicodeText::lowercase("Bot-WORKSPACE"), "bot-workspace");
    EXPECT_EQ(UnicodeText::lowercase("\xE2\x84\xAA"), "k"); // Kelvin sign
    // The literal is split because a hex escape takes in every hex digit that follows, and B is
    // one.
    EXPECT_EQ(UnicodeText::lowercase("L\xC4\xB0"
                                     "B"),
              "li\xCC\x87"
              "b"); // capital I with dot above
    EXPECT_EQ(UnicodeText::lowercase("ÄÖÜ量化"), "äöü量化");
    // The invalid byte is kept, and the letter after it is still lowercased.
    EXPECT_EQ(UnicodeText::lowercase("A\xFF"
                                     "B"),
              "a\xFF"
              "b");
}

} // namespace

} // namespace veq
