/*
 * Checks that UTF-8 text is counted and cut in user-visible characters rather than bytes or code
 * points. Every row sends one text through count, prefix and suffix, with the same cut for the
 * last two, so the three must agree on where a cluster ends.
 */
#include "VEQTandrel/platform/Graphemes.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

using namespace platform;

struct Case {
    const char* name;
    std::string text;
    std::size_t count;
    // Prefix and suffix take this length separately, so they can overlap: "a\r\nb" has 3 clusters,
    // and a cut of 2 puts the CRLF in both.
    std::size_t cut;
    std::string prefix;
    std::string suffix;
};

TEST(Graphemes, CountsAndCutsWholeClusters) {
    // Five code points in 18 bytes, yet one cluster.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // ZWJ sequence
    const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";                    // regional pair
    const std::string eAcute = "e\xCC\x81";                                         // e + combining acute
    const Case cases[] = {
        {"empty", "", 0, 3, "", ""},
        {"ascii", "abcdef", 6, 3, "abc", "def"},
        {"chinese", "你好世界", 4, 2, "你好", "世界"},
        {"zwj family is one", family + "x" + family, 3, 1, family, family},
        {"flag is one", flag + flag + "z", 3, 2, flag + flag, flag + "z"},
        {"combining mark stays", eAcute + eAcute + "o", 3, 1, eAcute, "o"},
        {"crlf is one", "a\r\nb", 3, 2, "a\r\n", "\r\nb"},
        {"invalid byte stands alone",
         "a\xFF"
         "b",
         3, 2, "a\xFF",
         "\xFF"
         "b"},
        {"cut beyond the end", "ab", 2, 9, "ab", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Graphemes::count(c.text), c.count);
        EXPECT_EQ(Graphemes::prefix(c.text, c.cut), c.prefix);
        EXPECT_EQ(Graphemes::suffix(c.text, c.cut), c.suffix);
    }
}

} // namespace

} // namespace veq
