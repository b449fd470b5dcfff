/*
 * Checks which characters are trimmed from the ends of a UTF-8 text and which stop the trim.
 */
#include "VEQTandrel/platform/UnicodeText.h"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    // Trimming goes by whole characters: U+0085 is two bytes, yet a lone \x80 is no character and
    // stays. In " x \x80" the leading blank goes, but the one before the bad byte is now inside
    // the text.
    const Case cases[] = {
        {"empty", "", ""},
        {"only blanks", " \t\r\n\v\f", ""},
        {"ascii", "  a b  ", "a b"},
        {"ideographic space and nbsp", "\u3000\u00a0x\u00a0", "x"},
        {"line and paragraph separators, next line", "\u2028\u2029\u0085x\u0085", "x"},
        {"inner blanks kept", "a\u3000\nb", "a\u3000\nb"},
        {"zero-width space is no white space", "\u200bx\u200b", "\u200bx\u200b"},
        {"invalid byte is never trimmed", "\xff x \xff", "\xff x \xff"},
        {"invalid tail stops the trim", " x \x80", "x \x80"},
        {"chinese", " 你好 ", "你好"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::UnicodeText::trimWhitespaceAndNewlines(c.text), c.trimmed);
    }
}

} // namespace
