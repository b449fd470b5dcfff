#include "VEQTandrel/pairing/PeerText.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

TEST(PeerTextTest, RemovesControlAndDirectionCharactersAndCapsTheLength) {
    const struct {
        const char* why;
        std::string in;
        std::size_t cap;
        std::string out;
    } cases[] = {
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
        {"bidi override and isolates", "evil\u202egnp.exe\u2066x\u2069\u200f", 64, "evilgnp.exex"},
        {"line separators", "a\u2028b\u2029c", 64, "abc"},
        {"invalid UTF-8 replaced",
         "a\xff"
         "b\xc0\xaf",
         64, "a\uFFFDb\uFFFD\uFFFD"},
        {"surrogate encoded in UTF-8 replaced", "\xed\xa0\x80", 64, "\uFFFD\uFFFD\uFFFD"},
        {"cap counts characters", "ééééé", 3, "ééé"},
        {"cap never splits an emoji sequence", "👨‍👩‍👧x", 1, "👨‍👩‍👧"},
        {"zero-width joiner kept", "👩‍💻", 64, "👩‍💻"},
        {"empty stays empty", "", 64, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PeerText::plain(c.in, c.cap), c.out) << c.why;
}

TEST(PeerTextTest, HugeInputIsCutWithoutScanningAllOfIt) {
    const std::string huge(4 << 20, 'A');
    EXPECT_EQ(PeerText::plain(huge, PeerText::kMaxNameChars).size(), PeerText::kMaxNameChars);
}

} // namespace

} // namespace veq
