#pragma once

#include "VEQTandrel/VEQExport.h"
#include "VEQTandrel/pairing/PairConfirmationPresenter.h"
#include "VEQTandrel/platform/Clock.h"

#include <cstddef>
#include <mutex>

namespace veq {

// Asks on the controlling terminal, for the modes without a window: the question's title and text,
// then "[y/N]". Only an explicit "y" or "yes" approves; anything else, the end of input, the
// deadline or a cancel refuses. When standard input is no terminal, or the program runs as a
// background job of that terminal, every request is refused with one log line; moved to the
// background while asking, the question ends as a refusal. While the question is open the diagnostic
// log waits (VEQDebug::LinesHeld), so the question stays the last thing on the terminal.
class VEQ_EXPORT TerminalPairPresenter final : public PairConfirmationPresenter {
public:
    // A longer answer is no answer.
    static constexpr std::size_t kMaxAnswerBytes = 64;

    // Reads standard input and writes to the terminal it is attached to.
    TerminalPairPresenter();
    // Reads `inputFd` and writes `outputFd` (neither owned).
    TerminalPairPresenter(int inputFd, int outputFd);

    bool confirm(const PairConfirmationRequest& request, const platform::Deadline& deadline,
                 const platform::CancelSignal& cancel) override;

private:
    int inputFd_;
    int outputFd_;      // -1: the terminal of inputFd_, opened for each question
    std::mutex asking_; // one question on the terminal at a time
};

} // namespace veq
