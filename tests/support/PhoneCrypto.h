#pragma once

// The phone's half of the protocol's cryptography, written against OpenSSL directly so that tests
// check the library's code against a second implementation rather than against itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veq {

namespace veqtest::phone {

using Bytes = std::vector<std::uint8_t>;

// A P-256 key pair made with OpenSSL's own generator.
class KeyPair {
public:
    KeyPair();
    ~KeyPair();
    KeyPair(KeyPair&&) noexcept;
    KeyPair& operator=(KeyPair&&) noexcept;

    Bytes publicX963() const;
    // ECDSA over SHA-256(data): DER, and the same signature as raw r||s.
    Bytes signDer(const Bytes& data) const;
    Bytes signRaw(const Bytes& data) const;
    // The ECDH shared secret (X coordinate) with a peer's uncompressed point; empty when the point
    // is no key of the curve.
    Bytes sharedSecret(const Bytes& peerX963) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Bytes sha256(const Bytes& data);
Bytes hkdfSha256(const Bytes& ikm, const Bytes& salt, const std::string& info, std::size_t length);
// nonce || ciphertext || tag, as the protocol's sealed box.
Bytes sealBox(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad = {});
// The plaintext, or nothing when the tag does not match.
bool openBox(const Bytes& key, const Bytes& box, Bytes& plaintext, const Bytes& aad = {});
// True when `derSignature` checks against `publicX963` over `prehashed` taken as the message
// digest itself (no further hashing), as a verifier that skips the hash step would do.
bool verifyPrehashed(const Bytes& publicX963, const Bytes& derSignature, const Bytes& prehashed);
// True when it checks with SHA-256 applied to `data` first.
bool verifyHashed(const Bytes& publicX963, const Bytes& derSignature, const Bytes& data);

// The raw 64-byte r||s form of a DER signature, and back.
Bytes derToRaw(const Bytes& der);
Bytes rawToDer(const Bytes& raw);

Bytes fromHex(const std::string& hex);
std::string toHex(const Bytes& bytes);

} // namespace veqtest::phone

} // namespace veq
