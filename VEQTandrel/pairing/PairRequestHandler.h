#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/ThrottledLog.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/pairing/PairConfirmationPresenter.h"
#include "VEQTandrel/pairing/PairingStore.h"
#include "VEQTandrel/platform/Clock.h"

#include <boost/json/object.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// Decides one phone's request to become paired: checks the fields, the key form and the signature,
// refuses a nonce already being decided or no longer pending, accepts a phone already paired with
// the same key at once, and otherwise asks the user. On approval the nonce is spent and the phone
// recorded in the pairing store.
//
// The user's answer is bounded by the nonce's remaining lifetime (no answer by then is a refusal),
// one confirmation is shown at a time (a second request waits its turn within its own bound, else
// it is refused), and stop() refuses whatever is pending. A confirmation override, where set, is
// asked in the presenter's place on the same terms. handleRequest() blocks its calling thread while
// the user decides, never forever; call it off any thread that must keep serving. Time is read from
// the pairing store's clock, the one that decides when its nonces expire.
//
// A refusal that a peer can bring about at will, without the pairing string (a bad signature, a
// nonce that is not pending), is logged through a ThrottledLog of its kind, so that a peer repeating
// it cannot flood the log.
class PairRequestHandler final {
public:
    // The outcome of one request.
    struct Decision {
        // notStored: the user approved but the pairing could not be written, so it is refused.
        enum class Kind { alreadyPaired, allowed, denied, expired, badSignature, notStored };
        Kind kind = Kind::denied;
        std::string deviceId; // alreadyPaired only

        static Decision alreadyPaired(std::string id) { return {Kind::alreadyPaired, std::move(id)}; }
        static Decision allowed() { return {Kind::allowed, {}}; }
        static Decision denied() { return {Kind::denied, {}}; }
        static Decision expired() { return {Kind::expired, {}}; }
        static Decision badSignature() { return {Kind::badSignature, {}}; }
        static Decision notStored() { return {Kind::notStored, {}}; }

        // The case name; alreadyPaired("<device id>") for the already-paired case.
        std::string text() const;
        friend bool operator==(const Decision&, const Decision&) = default;
    };

    // The decision with its result object: {"ok":true,"device_id":…} or {"ok":false,"code":…}.
    struct Outcome {
        Decision decision;
        boost::json::object result;
    };

    // Answers in place of any presenter with the phone's name only (true = approve), taking the turn
    // and bound a presenter would; tests use it.
    using ConfirmationOverride = std::function<bool(const std::string& name)>;

    // True when the signature (DER or raw r||s) over the data verifies under the X9.63 key.
    using SignatureVerifier = bool (*)(veq::ByteView signature, veq::ByteView data, veq::ByteView publicKeyX963);

    // Where one confirmation is. It waits for its turn while another holds it, then holds the turn
    // while the user is asked (the presenter or the override) until answered. A cancel refuses one
    // still waiting and withdraws the one asking (its presenter is told through its cancel signal,
    // and its answer no longer counts); one whose bound passes while it waits, or whose asker has
    // gone by the time its turn comes, is refused.
    enum class Turn { waiting, asking, withdrawn, refused, answered };
    enum class TurnEvent { taken, timedOut, cancelled, askerGone, answered };
    // The one transition function: the place `event` leads to from `from`, absent when the event
    // cannot happen there (a second turn, a cancel after the answer, ...).
    static std::optional<Turn> next(Turn from, TurnEvent event);

    explicit PairRequestHandler(std::shared_ptr<PairingStore> pairingStore,
                                SignatureVerifier verifySignature = &VEQKeyStore::verify);
    ~PairRequestHandler();
    PairRequestHandler(const PairRequestHandler&) = delete;
    PairRequestHandler& operator=(const PairRequestHandler&) = delete;

    // Told just before the user is asked (the question shown, or the override consulted); false when
    // the asker has gone, and then nobody is asked and the request is refused.
    using BeforeAsking = std::function<bool()>;

    // `params` is the pair.request parameter object: n, device_id, sign_pub, sig, name, model.
    // Never throws.
    Outcome handleRequest(const boost::json::object& params, const BeforeAsking& beforeAsking = {});

    // SHA-256 over "veq-pair-v1", the nonce text and the device id, without separators: what the
    // phone signs.
    static veq::Bytes authDigest(std::string_view nonceB64, std::string_view deviceId);

    // Settable at any time; an empty function removes it.
    void setConfirmationOverride(ConfirmationOverride confirmationOverride);
    // Who asks the user when no override is set; without one every request needing the user is refused.
    void setPresenter(std::shared_ptr<PairConfirmationPresenter> presenter);

    // How many requests wait for the confirmation being shown to end.
    std::size_t waitingForTurn() const;

    // Refuses the confirmation being shown and those waiting for their turn; later ones are asked.
    void cancelPending();
    // Like cancelPending(), and refuses every later confirmation too. Harmless when repeated.
    void stop();

private:
    // One confirmation on its way to the user; lives on the stack of the request's thread.
    struct Ask {
        Turn turn = Turn::waiting;
        platform::CancelSignal cancel; // fired when it is withdrawn
    };
    class Enrolled;

    const platform::Clock& clock() const { return pairingStore_->clock(); }
    // True when `shownId` is how a phone paired under another id is shown.
    bool looksLikeAnotherPairedId(std::string_view deviceId, std::string_view shownId) const;
    // What came of a confirmation: approved, refused (by the user, the bound, a cancel or the lack
    // of anyone to ask), or never asked because the asker had gone.
    enum class Answer { approved, refused, askerGone };
    Answer presentConfirmation(const PairConfirmationRequest& request, std::string_view nonce,
                               const BeforeAsking& beforeAsking);
    // Waits until `ask` holds the turn (true), or is refused: cancelled, stopped, or its deadline
    // passed first.
    bool takeTurn(Ask& ask, const platform::Deadline& deadline);
    // The rest take effect under seamMutex_. `advance` applies `event` to `ask` (false, and nothing
    // changes, when it cannot happen there).
    bool advance(Ask& ask, TurnEvent event);
    bool turnTaken() const;

    std::shared_ptr<PairingStore> pairingStore_;
    SignatureVerifier verifySignature_;
    ThrottledLog badSignatureLog_{ThrottledLog::kPeerRefusalInterval};
    ThrottledLog invalidNonceLog_{ThrottledLog::kPeerRefusalInterval};

    std::mutex lock_; // guards inFlightNonces_ only
    std::set<std::string, std::less<>> inFlightNonces_;

    mutable std::mutex seamMutex_; // guards the override, the presenter, the asks and stopped_
    std::condition_variable turnFreed_;
    ConfirmationOverride confirmationOverride_;
    std::shared_ptr<PairConfirmationPresenter> presenter_;
    std::vector<Ask*> asks_; // the confirmations waiting for their turn or holding it
    bool stopped_ = false;   // every later confirmation is refused
};

} // namespace veq
