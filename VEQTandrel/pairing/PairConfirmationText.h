#pragma once

#include "VEQTandrel/pairing/PairConfirmationPresenter.h"

#include <string>

namespace veq {

// The words of the pairing question, the same in the window's alert and on the terminal.
namespace PairConfirmationText {

// "<name> 请求配对"
std::string title(const PairConfirmationRequest& request);
// The explanation, the model line when there is a model, the device id line, and a warning line
// when approving would replace the key of a phone already paired under that id or when the id only
// looks like that of a paired phone.
std::string body(const PairConfirmationRequest& request);

inline constexpr const char* kAllow = "允许";
inline constexpr const char* kDeny = "拒绝";

} // namespace PairConfirmationText

} // namespace veq
