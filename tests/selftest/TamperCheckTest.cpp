#include "VEQTandrel/selftest/TamperCheck.h"

#include "VEQTandrel/selftest/PhoneCrypto.h"

#include <gtest/gtest.h>

#include <string>

namespace veq {

namespace {

// The check must be able to fail: each cipher here lets some tampered copy through, and only the
// real one refuses them all. A loop that flipped no byte, or skipped the first or the last, would
// pass one of the faulty ciphers.
TEST(TamperCheck, FailsForEveryCipherThatOpensATamperedBox) {
    const veq::Bytes key(32, 0x42);
    const auto box = PhoneBox::seal(key, veq::bytesOf(std::string("握手后第一条加密消息")));
    ASSERT_TRUE(box);
    const auto changedAt = [&](const veq::Bytes& copy, std::size_t index) {
        return copy.size() == box->size() && copy[index] != (*box)[index];
    };
    const struct {
        const char* cipher;
        std::function<bool(const veq::Bytes&)> opens;
        bool refusesAll;
    } cases[] = {
        {"real AES-GCM", [&](const veq::Bytes& copy) { return PhoneBox::open(key, copy).has_value(); }, true},
        {"opens anything", [](const veq::Bytes&) { return true; }, false},
        {"skips the nonce's first byte", [&](const veq::Bytes& copy) { return changedAt(copy, 0); }, false},
        {"skips the tag's last byte", [&](const veq::Bytes& copy) { return changedAt(copy, box->size() - 1); }, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TamperCheck::everyTamperedCopyFails(*box, c.opens), c.refusesAll) << c.cipher;
    EXPECT_FALSE(TamperCheck::everyTamperedCopyFails({}, [](const veq::Bytes&) { return false; }))
        << "an empty box proves nothing";
}

} // namespace

} // namespace veq
