#pragma once

#include "VEQTandrel/platform/CancelSignal.h"
#include "VEQTandrel/platform/Clock.h"

#include <string>

namespace veq {

// What the user is asked about. Every text is peer-supplied and already made plain (no control or
// bidirectional-override characters, length capped) before it gets here.
struct PairConfirmationRequest {
    std::string name;     // the phone's name ("iPhone" when it sent none)
    std::string model;    // may be empty
    std::string deviceId; // the phone's device id
    // The device id is already paired with another key: approving replaces that phone's key.
    bool replacesKey = false;
    // The device id is shown exactly as that of a phone paired under another id (it differs only in
    // characters that show as nothing): approving pairs another phone, not that one.
    bool looksLikePairedId = false;
};

// Asks the user whether a phone may pair. Implementations: the window application's dialog, the
// controlling terminal in headless and print-pair modes, the tests' override.
class PairConfirmationPresenter {
public:
    virtual ~PairConfirmationPresenter() = default;

    // True only for an explicit approval. Must return false once `deadline` has passed (by its clock)
    // or `cancel` has fired, whichever comes first, and must never wait beyond that.
    virtual bool confirm(const PairConfirmationRequest& request, const platform::Deadline& deadline,
                         const platform::CancelSignal& cancel) = 0;
};

} // namespace veq
