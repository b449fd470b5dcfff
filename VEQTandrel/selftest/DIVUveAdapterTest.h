#pragma once

#include "VEQTandrel/selftest/KrhCompressor.h"

#include <ostream>

namespace veq {

// The built-in test of the Kestrune Harness adapter: a small synthetic archive in the harness's
// documented layout and record format (one log compressed), read through the adapter's public
// operations; then the machine's own archive, when there is one, against the adapter's time
// budgets; then fixed vectors of directory-key decoding and workspace naming and a missing root.
// Prints its report; true when no check failed.
namespace DIVUveAdapterTest {

bool run();
bool run(std::ostream& out, const KrhCompressor::Config& compressor = {});

} // namespace DIVUveAdapterTest

} // namespace veq
