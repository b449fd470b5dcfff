// VEQSessionCipher::open with whatever a peer sends. The first byte chooses:
//  - odd: the rest is a box opened as it comes (with an AAD cut from its front when bit 1 is set);
//    nothing forged may open;
//  - even: the rest is a plaintext that a phone seals under the right key, which must open to
//    exactly that plaintext, and with one byte changed must not open at all.
#include "VEQTandrel/core/VEQSessionCipher.h"
#include "VEQTandrel/platform/AesGcm.h"
#include "VEQTandrel/platform/Hkdf.h"

#include <cstdlib>

using namespace veq;

namespace {

const veq::Bytes kSecret(32, 0x42);
const veq::Bytes kNonceI{1, 2, 3};
const veq::Bytes kNonceM(16, 0x99);

VEQSessionCipher& cipher() {
    static auto made = VEQSessionCipher::make(kSecret, kNonceI, kNonceM);
    if (!made) std::abort();
    return **made;
}

veq::Bytes phoneSeal(veq::ByteView plaintext, std::uint8_t nonceByte) {
    veq::Bytes salt(kNonceI);
    salt.insert(salt.end(), kNonceM.begin(), kNonceM.end());
    static const auto key = platform::hkdfSha256(kSecret, salt, veq::bytesOf("VEQ/1 c2s"), 32).value();
    veq::Bytes box(12 + plaintext.size() + 16, nonceByte);
    if (!platform::AesGcm::seal(std::span<const std::uint8_t, 32>(key.data(), 32),
                                std::span<const std::uint8_t, 12>(box.data(), 12), plaintext, {},
                                std::span(box).subspan(12)))
        std::abort();
    return box;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const veq::ByteView rest(data + 1, size - 1);
    if (data[0] & 1) {
        veq::ByteView aad;
        veq::ByteView box = rest;
        if ((data[0] & 2) && !rest.empty()) {
            const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
            aad = rest.subspan(1, n);
            box = rest.subspan(1 + n);
        }
        const auto opened = cipher().open(box, aad);
        if (opened.ok() || opened.error().detail() != "AUTH_TAG_MISMATCH") std::abort();
        return 0;
    }
    auto box = phoneSeal(rest, data[0]);
    const auto opened = cipher().open(box);
    if (!opened.ok() || !std::equal(opened->begin(), opened->end(), rest.begin(), rest.end())) std::abort();
    box[size % box.size()] ^= 0x01;
    if (cipher().open(box).ok()) std::abort();
    return 0;
}
