#pragma once

#include <ostream>

namespace veq {

// The built-in test of the protocol stack's building blocks, in process and without any network,
// credential store or signing key: the frame codec and its Base64 lines, the key format, the session
// key schedule against a phone's independent derivation, sealing and its integrity, the pairing
// string, and the command receipts' idempotency. Prints its report; true when no check failed.
namespace VEQSelfTest {

bool run();
bool run(std::ostream& out);

} // namespace VEQSelfTest

} // namespace veq
