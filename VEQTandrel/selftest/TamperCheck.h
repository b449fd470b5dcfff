#pragma once

#include "VEQTandrel/core/Bytes.h"

#include <functional>

namespace veq {

// The self-test's integrity check of sealed messages, on its own so that its own tests can hand it
// ciphers that let tampering through.
namespace TamperCheck {

// Whether a cipher refuses to open every copy of `box` in which one byte is changed, for each byte
// in turn: a tag check that skipped any byte of nonce, ciphertext or tag lets that copy through.
// `opens` tries one copy. False for an empty box, which proves nothing.
bool everyTamperedCopyFails(const veq::Bytes& box, const std::function<bool(const veq::Bytes&)>& opens);

} // namespace TamperCheck

} // namespace veq
