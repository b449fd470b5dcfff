#pragma once

#include <optional>
#include <string_view>

namespace veq {

// Where a phone command stands. Stored as its name.
enum class ReceiptState { accepted, executing, done, failed, rejected, expired, unknown };

namespace ReceiptStates {

std::string_view text(ReceiptState state);
// Exactly one of the seven names, case-sensitive.
std::optional<ReceiptState> fromText(std::string_view text);
// Everything but accepted and executing.
bool isTerminal(ReceiptState state);

} // namespace ReceiptStates

} // namespace veq
