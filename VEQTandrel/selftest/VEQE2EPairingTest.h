#pragma once

#include <ostream>

namespace veq {

// The built-in test of pairing: six pair requests as a phone would send them, each signed with a
// simulated phone's key, handed straight to the pair-request handler on a pairing store of the
// test's own, with the user's answer given in place of the confirmation. Prints its report; true when
// no check failed.
namespace VEQE2EPairingTest {

bool run();
bool run(std::ostream& out);

} // namespace VEQE2EPairingTest

} // namespace veq
