#pragma once

#include "VEQTandrel/pairing/ReceiptState.h"

#include <cstdint>
#include <string>

namespace veq {

// One phone command's receipt, as cmd_receipt.json keeps it.
struct CommandReceipt {
    std::string deviceId;    // the device that sent the command
    std::string clientMsgId; // the sender's message id for it
    std::string sessionId;
    std::string kind;
    ReceiptState state = ReceiptState::accepted;
    bool spawned = false; // the command's work has been started
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    std::string error; // empty when there is none

    friend bool operator==(const CommandReceipt&, const CommandReceipt&) = default;
};

} // namespace veq
