#pragma once

#include "VEQTandrel/selftest/KrhCompressor.h"

#include <filesystem>

namespace veq {

// The harness test's synthetic archive below a root: project "--Users-test-projA--" with session
// sess-alpha (a plain version 3 log of six events, its header naming a working directory) and
// sess-beta (a compressed version 2 log of three events, the first a title, beside a plain version 0
// decoy holding only a header), and project "_no-cwd_" with sess-gamma (a header only). The logs are
// dated so that the sessions list newest first as alpha, gamma, beta, an order that their ids, their
// creation times and the order they are written in do not give.
namespace KrhSyntheticArchive {

// Writes the archive; true when the compressed log of sess-beta was made. Write errors are ignored:
// their effect shows in the checks that read the archive.
bool write(const std::filesystem::path& root, const KrhCompressor::Config& compressor);

} // namespace KrhSyntheticArchive

} // namespace veq
