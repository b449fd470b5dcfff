/*
 * Checks how text sent by a peer is made fit to show: what could steer the terminal, hide a
 * difference or push other text away is taken out, and the rest is cut to a length. Every test
 * feeds rows or a single text to PeerText::plain and compares the exact bytes that come back. Many
 * rows come in pairs, one where a character must go and one where the same character must stay.
 */
#include "VEQTandrel/pairing/PeerText.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

struct Case {
    const char* why;
    std::string in;
    // Counts characters as a reader sees them, not bytes or code points: a family emoji made of
    // several joined code points uses up one.
    std::size_t cap;
    std::string out;
};

// A failure is reported at the line in this loop, whichever row caused it, so the reason is
// printed along with it.
void expectShown(std::initializer_list<Case> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(PeerText::plain(c.in, c.cap), c.out) << c.why;
}

TEST(PeerTextTest, RemovesControlAndDirectionCharactersAndCapsTheLength) {
    // Some literals are split because a \x escape swallows every hex digit after it: \x7f followed
    // by c would be read as one number. The length 5 keeps the NUL from ending the string. Bytes
    // that are not UTF-8 become one U+FFFD each, and the ellipsis counts towards the cap, so five
    // letters with cap 3 give two and the ellipsis.
    expectShown({
        {"plain text unchanged", "张三的 iPhone 15 Pro", 64, "张三的 iPhone 15 Pro"},
        {"C0 controls, escape sequences lose their escape", "a\x1b[31mb\r\n\tc", 64, "a[31mbc"},
        {"NUL and DEL",
         std::string("a\0b\x7f"
                     "c",
                     5),
         64, "abc"},
        {"C1 controls",
         "a\xc2\x85"
         "b\xc2\x9b"
         "c",
         64, "abc"},
        // NOLINTNEXTLINE(misc-misleading-bidirectional): a hostile, unclosed override
        {"bidi override and isolates", "evil\u202egnp.exe\u2066x\u2069\u200f", 64, "evilgnp.exex"},
        {"line separators", "a\u2028b\u2029c", 64, "abc"},
        {"invalid UTF-8 replaced",
         "a\xff"
         "b\xc0\xaf",
         64, "a\uFFFDb\uFFFD\uFFFD"},
        {"surrogate encoded in UTF-8 replaced", "\xed\xa0\x80", 64, "\uFFFD\uFFFD\uFFFD"},
        {"exactly the cap is whole", "ééé", 3, "ééé"},
        // A cut text must not pass for the whole of itself.
        {"over the cap ends in an ellipsis within it", "ééééé", 3, "éé…"},
        {"cap never splits an emoji sequence", "👨‍👩‍👧xy", 2, "👨‍👩‍👧…"},
        {"zero-width joiner kept", "👩‍💻", 64, "👩‍💻"},
        {"empty stays empty", "", 64, ""},
    });
}

// A device id plus an invisible character must look like what it is on screen: the same as the id
// without it, so that a comparison of shown texts catches the impersonation.
TEST(PeerTextTest, RemovesCharactersThatShowAsNothing) {
    // No fixed list of characters would do: a joiner stays between emoji but goes between letters,
    // and a variation selector stays in a heart or keycap but goes after the E of PHONE.
    expectShown({
        {"zero-width space", "PHONE-1\u200B", 64, "PHONE-1"},
        {"word joiner", "PHO\u2060NE-1", 64, "PHONE-1"},
        {"byte order mark", "\uFEFFPHONE-1", 64, "PHONE-1"},
        {"soft hyphen", "PHO\u00ADNE", 64, "PHONE"},
        {"tag characters", "PHONE\U000E0001\U000E0041\U000E007F", 64, "PHONE"},
        {"Hangul fillers", "\u3164\u115FPHONE\u1160\uFFA0", 64, "PHONE"},
        {"combining grapheme joiner", "PHO\u034FNE", 64, "PHONE"},
        {"Mongolian vowel separator and free variation selector", "PHO\u180ENE\u180B", 64, "PHONE"},
        {"Arabic letter mark", "PHONE\u061C", 64, "PHONE"},
        {"variation selector after a letter", "PHONE\uFE0F", 64, "PHONE"},
        {"ideographic variation selector", "PHONE\U000E0100", 64, "PHONE"},
        {"reserved default-ignorable code points", "PHO\u2065NE\uFFF0\U000E0000\U000E0080\U000E0FFF", 64, "PHONE"},
        {"joiner between letters", "PHO\u200DNE", 64, "PHONE"},
        {"joiner after an emoji with nothing to join", "📱\u200D", 64, "📱"},
        {"joiner before a letter", "📱\u200DA", 64, "📱A"},
        {"rainbow flag keeps its selector and joiner", "\U0001F3F3\uFE0F\u200D\U0001F308", 64,
         "\U0001F3F3\uFE0F\u200D\U0001F308"},
        {"skin tone kept", "👍🏽", 64, "👍🏽"},
        {"keycap keeps its selector", "1\uFE0F\u20E3", 64, "1\uFE0F\u20E3"},
        {"heart keeps its selector", "\u2764\uFE0F", 64, "\u2764\uFE0F"},
    });
}

// Padding cannot push text that looks like the program's own status away from the name.
TEST(PeerTextTest, ARunOfSpacesIsShownAsOneAndNoneAtTheEnds) {
    // The first space of a run is kept as it was, even an ideographic one, and removed characters
    // do not break a run. With cap 5, the four characters before the ellipsis would end in a
    // space, so the result is one shorter than the cap.
    expectShown({
        {"a long run of spaces before fake status", "iPhone" + std::string(120, ' ') + "(已验证)", 64,
         "iPhone (已验证)"},
        {"ideographic spaces", "iPhone\u3000\u3000\u3000\u3000✅ 已验证", 64, "iPhone\u3000✅ 已验证"},
        {"mixed run keeps its first space", "a\u00A0 \u2003b", 64, "a\u00A0b"},
        {"spaces hidden behind invisible characters", "a \u200B \u200B b", 64, "a b"},
        {"ends trimmed", "  \u3000a b\u2003 ", 64, "a b"},
        {"only spaces", " \u3000 ", 64, ""},
        {"a cut before a space leaves none", "abc def", 5, "abc…"},
        {"single spaces kept", "张三的 iPhone 15 Pro", 64, "张三的 iPhone 15 Pro"},
    });
}

TEST(PeerTextTest, HugeInputIsCutWithoutScanningAllOfIt) {
    // 4 << 20 is 4194304 characters. The last place within the cap goes to the ellipsis, which
    // leaves kMaxNameChars - 1 letters.
    const std::string huge(4 << 20, 'A');
    EXPECT_EQ(PeerText::plain(huge, PeerText::kMaxNameChars), std::string(PeerText::kMaxNameChars - 1, 'A') + "…");
}

} // namespace

} // namespace veq
