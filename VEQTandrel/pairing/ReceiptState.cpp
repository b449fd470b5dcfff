/*
 * Translates receipt states to their stored names and back through one table, so both directions
 * agree. ReceiptStore writes these names, and renaming one would make it reject files that hold
 * the old name.
 */
#include "VEQTandrel/pairing/ReceiptState.h"

#include <array>
#include <utility>

namespace veq {

namespace ReceiptStates {
namespace {

constexpr std::array<std::pair<ReceiptState, std::string_view>, 7> kNames{{
    {ReceiptState::accepted, "accepted"},
    {ReceiptState::executing, "executing"},
    {ReceiptState::done, "done"},
    {ReceiptState::failed, "failed"},
    {ReceiptState::rejected, "rejected"},
    {ReceiptState::expired, "expired"},
    {ReceiptState::unknown, "unknown"},
}};

} // namespace

std::string_view text(ReceiptState state) {
    for (const auto& [value, name] : kNames)
        if (value == state) return name;
    return "unknown";
}

std::optional<ReceiptState> fromText(std::string_view text) {
    for (const auto& [value, name] : kNames)
        if (name == text) return value;
    return std::nullopt;
}

// Unknown counts as finished, so a receipt that reconcileOnStartup() has marked is not picked up
// again or revived by markSpawned().
bool isTerminal(ReceiptState state) { return state != ReceiptState::accepted && state != ReceiptState::executing; }

} // namespace ReceiptStates

} // namespace veq
