/*
 * Takes one pairing request from its raw JSON fields to an outcome: field and signature checks
 * first, then the nonce and stored key, and the user only if those leave the matter open. Calls
 * run on their callers' threads and meet in two separately locked places, the set of nonces in
 * flight and the list of asks competing for the single confirmation turn. An ask changes place
 * only through advance(), which applies the table in next() under seamMutex_. Neither mutex is
 * held while the signature is verified or the user is asked, so a cancel can get through during a
 * long question.
 */
#include "VEQTandrel/pairing/PairRequestHandler.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/pairing/PeerText.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/Sha256.h"

#include <algorithm>

namespace veq {

namespace {

using Decision = PairRequestHandler::Decision;
using Outcome = PairRequestHandler::Outcome;

constexpr std::string_view kDigestLabel = "veq-pair-v1";
// An uncompressed X9.63 point is the byte 0x04 followed by two 32-byte coordinates: 1 + 32 + 32 =
// 65.
constexpr std::size_t kX963PublicKeyBytes = 65;

Outcome failure(Decision decision, std::string_view code) {
    return {std::move(decision), boost::json::object{{"ok", false}, {"code", code}}};
}

Outcome success(Decision decision, const std::string& deviceId) {
    return {std::move(decision), boost::json::object{{"ok", true}, {"device_id", deviceId}}};
}

// Absent both when the member is not there and when its text does not decode, so the caller
// answers either case with the same MISSING_ code.
std::optional<veq::Bytes> base64Member(const boost::json::object& params, std::string_view key) {
    auto text = VEQJson::stringMember(params, key);
    if (!text) return std::nullopt;
    return Base64::decode(*text);
}

// The fallback replaces only an absent member; an empty string sent by the phone is kept as it is.
std::string textMember(const boost::json::object& params, std::string_view key, std::string_view fallback) {
    auto text = VEQJson::stringMember(params, key);
    return std::string(text ? *text : fallback);
}

} // namespace

std::string PairRequestHandler::Decision::text() const {
    switch (kind) {
    case Kind::alreadyPaired: return "alreadyPaired(\"" + deviceId + "\")";
    case Kind::allowed: return "allowed";
    case Kind::denied: return "denied";
    case Kind::expired: return "expired";
    case Kind::badSignature: return "badSignature";
    case Kind::notStored: return "notStored";
    }
    return "denied";
}

std::optional<PairRequestHandler::Turn> PairRequestHandler::next(Turn from, TurnEvent event) {
    switch (from) {
    case Turn::waiting:
        if (event == TurnEvent::taken) return Turn::asking;
        if (event == TurnEvent::timedOut || event == TurnEvent::cancelled) return Turn::refused;
        break;
    case Turn::asking:
        // A cancel does not free the turn: the presenter may still have its question up, so the
        // ask stays withdrawn, and holds the turn, until confirm() returns.
        if (event == TurnEvent::cancelled) return Turn::withdrawn;
        if (event == TurnEvent::askerGone) return Turn::refused;
        if (event == TurnEvent::answered) return Turn::answered;
        break;
    case Turn::withdrawn:
        if (event == TurnEvent::askerGone) return Turn::refused;
        if (event == TurnEvent::answered) return Turn::answered;
        break;
    // Both are final: no event leads out of them, so a late cancel cannot change an outcome
    // already reached.
    case Turn::refused:
    case Turn::answered: break;
    }
    return std::nullopt;
}

// Keeps an ask among the handler's confirmations for as long as it exists, so that a cancel or a
// stop reaches it, and frees the turn when it goes.
class PairRequestHandler::Enrolled {
public:
    Enrolled(PairRequestHandler& handler, Ask& ask) : handler_(handler), ask_(ask) {
        std::lock_guard lock(handler_.seamMutex_);
        handler_.asks_.push_back(&ask_);
    }
    ~Enrolled() {
        {
            std::lock_guard lock(handler_.seamMutex_);
            std::erase(handler_.asks_, &ask_);
        }
        // The ask is erased before the notification, so a woken waiter evaluating turnTaken() no
        // longer counts it. All waiters are woken because any of them may be the one able to
        // proceed.
        handler_.turnFreed_.notify_all();
    }
    Enrolled(const Enrolled&) = delete;
    Enrolled& operator=(const Enrolled&) = delete;

private:
    PairRequestHandler& handler_;
    Ask& ask_;
};

PairRequestHandler::PairRequestHandler(std::shared_ptr<PairingStore> pairingStore, SignatureVerifier verifySignature)
    : pairingStore_(std::move(pairingStore)), verifySignature_(verifySignature) {}

// stop() signals the pending asks but does not wait for their threads, so calls to handleRequest()
// must have returned before the handler is destroyed.
PairRequestHandler::~PairRequestHandler() { stop(); }

// The nonce goes in as the Base64 text received, not as decoded bytes. For nonce "AAAA" and id
// "p1" the hashed input is "veq-pair-v1AAAAp1"; changing the label or the order makes existing
// phones' signatures fail.
veq::Bytes PairRequestHandler::authDigest(std::string_view nonceB64, std::string_view deviceId) {
    veq::Bytes joined;
    joined.reserve(kDigestLabel.size() + nonceB64.size() + deviceId.size());
    for (auto part : {kDigestLabel, nonceB64, deviceId})
        joined.insert(joined.end(), part.begin(), part.end());
    const auto digest = platform::sha256(joined);
    return veq::Bytes(digest.begin(), digest.end());
}

PairRequestHandler::Outcome PairRequestHandler::handleRequest(const boost::json::object& params,
                                                              const BeforeAsking& beforeAsking) {
    auto nonce = VEQJson::stringMember(params, "n");
    if (!nonce || nonce->empty()) return failure(Decision::badSignature(), "MISSING_NONCE");
    auto deviceIdText = VEQJson::stringMember(params, "device_id");
    if (!deviceIdText || deviceIdText->empty()) return failure(Decision::badSignature(), "MISSING_DEVICE_ID");
    auto key = base64Member(params, "sign_pub");
    if (!key) return failure(Decision::badSignature(), "MISSING_SIGN_PUB");
    auto signature = base64Member(params, "sig");
    if (!signature) return failure(Decision::badSignature(), "MISSING_SIGNATURE");
    // The form is checked before the key reaches the verifier or is compared with a stored one, so
    // later steps see only 65-byte keys that start with 0x04.
    if (key->size() != kX963PublicKeyBytes || key->front() != 0x04)
        return failure(Decision::badSignature(), "SIGN_PUB_NOT_X963_65");

    const std::string n(*nonce);
    const std::string deviceId(*deviceIdText);
    const std::string name = textMember(params, "name", "iPhone");
    const std::string model = textMember(params, "model", "");
    // What the phone sent is shown and logged only in its plain form.
    PairConfirmationRequest shown{PeerText::plain(name, PeerText::kMaxNameChars),
                                  PeerText::plain(model, PeerText::kMaxModelChars),
                                  PeerText::plain(deviceId, PeerText::kMaxDeviceIdChars), false};

    {
        std::lock_guard lock(lock_);
        // Insertion is both test and claim: of two simultaneous requests with one nonce, the
        // second gets IN_FLIGHT. This return comes before the guard below exists, so the loser
        // does not erase the winner's entry.
        if (!inFlightNonces_.insert(n).second) return failure(Decision::denied(), "IN_FLIGHT");
    }
    // Releases the nonce on every later return, so a refused phone can retry with it. It refers to
    // n, which is declared earlier and therefore outlives it.
    struct InFlight {
        PairRequestHandler& handler;
        const std::string& nonce;
        ~InFlight() {
            std::lock_guard lock(handler.lock_);
            handler.inFlightNonces_.erase(nonce);
        }
    } inFlight{*this, n};

    // A null verifier refuses everything. The signature is checked ahead of the store, so a badly
    // signed request gets BAD_SIGNATURE whatever the state of its nonce.
    if (!verifySignature_ || !verifySignature_(*signature, authDigest(n, deviceId), *key)) {
        badSignatureLog_.log("配对请求验签失败 device=" + shown.deviceId, clock().steadyNow());
        return failure(Decision::badSignature(), "BAD_SIGNATURE");
    }
    if (!pairingStore_->isNonceValid(n)) {
        invalidNonceLog_.log("配对请求 nonce 无效或已过期", clock().steadyNow());
        return failure(Decision::expired(), "NONCE_EXPIRED");
    }
    if (auto stored = pairingStore_->lookupSigningKey(deviceId)) {
        if (*stored == *key) {
            // The result is ignored on purpose of the flow: this phone and key are already
            // recorded, so success does not depend on who spent the nonce.
            pairingStore_->consumePairNonce(n);
            VEQDebug::log("设备 " + shown.name + " 已配对过，幂等放行");
            return success(Decision::alreadyPaired(deviceId), deviceId);
        }
        VEQDebug::log("⚠️ 设备 " + shown.deviceId + " 公钥变化，需用户确认");
        // Execution continues to the question with the flag set; the stored key stays in place
        // until the user approves and addPaired() runs.
        shown.replacesKey = true;
    } else if (looksLikeAnotherPairedId(deviceId, shown.deviceId)) {
        VEQDebug::log("⚠️ 设备 " + shown.deviceId + " 的 ID 看起来与一台已配对设备相同，需用户确认");
        shown.looksLikePairedId = true;
    }

    // USER_DENIED also covers a timeout, a cancel, a stop and having nobody to ask. In all of
    // these the nonce is left unspent.
    switch (presentConfirmation(shown, n, beforeAsking)) {
    case Answer::approved: break;
    case Answer::refused:
        VEQDebug::log("用户拒绝了 " + shown.name + " 的配对请求（nonce 未消费，可重试）");
        return failure(Decision::denied(), "USER_DENIED");
    case Answer::askerGone:
        // The user was never asked, so nothing is said to them.
        VEQDebug::detail("配对请求的连接在询问用户之前已离开，未询问，已拒绝");
        return failure(Decision::denied(), "USER_DENIED");
    }
    // The nonce was valid before the question, but the user may have taken a while, so spending it
    // is what finally decides. It is spent before the phone is stored; if storing then fails, the
    // nonce is gone and a retry needs a new one.
    if (!pairingStore_->consumePairNonce(n)) return failure(Decision::expired(), "NONCE_EXPIRED");

    const std::string displayName = shown.model.empty() ? shown.name : shown.name + " (" + shown.model + ")";
    if (!pairingStore_->addPaired(deviceId, *key, displayName)) {
        VEQDebug::log("配对未完成：无法保存 " + pairingStore_->filePath().filename().string() + "，已拒绝 " +
                      shown.name + " 的配对请求");
        return failure(Decision::notStored(), "NOT_STORED");
    }
    VEQDebug::log("✅ 配对完成：" + shown.name);
    return success(Decision::allowed(), deviceId);
}

// Compares the displayed forms but skips the record with the very same id, which the caller has
// already looked up by key.
bool PairRequestHandler::looksLikeAnotherPairedId(std::string_view deviceId, std::string_view shownId) const {
    const auto paired = pairingStore_->allPaired();
    return std::any_of(paired.begin(), paired.end(), [&](const PairedDevice& device) {
        return device.deviceId != deviceId && PeerText::plain(device.deviceId, PeerText::kMaxDeviceIdChars) == shownId;
    });
}

PairRequestHandler::Answer PairRequestHandler::presentConfirmation(const PairConfirmationRequest& request,
                                                                   std::string_view nonce,
                                                                   const BeforeAsking& beforeAsking) {
    // The answer is only worth waiting for while the nonce can still be spent. A stored expiry far
    // in the future (a hand-edited file) does not stretch the wait beyond one nonce lifetime.
    auto secondsLeft = pairingStore_->nonceSecondsLeft(nonce);
    if (!secondsLeft || *secondsLeft <= 0) return Answer::refused;
    // The smaller of the two wins: if pairTtlSeconds were 120, 45 seconds left would give 45, and
    // 9000 left would give 120.
    const double bound = std::min(*secondsLeft, VEQ::pairTtlSeconds);
    const auto deadline =
        clock().after(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(bound)));

    ConfirmationOverride confirmationOverride;
    std::shared_ptr<PairConfirmationPresenter> presenter;
    {
        // Both are copied out so that they can be called without the mutex. The shared_ptr copy
        // also keeps the presenter alive if setPresenter() replaces it during the question.
        std::lock_guard lock(seamMutex_);
        if (stopped_) return Answer::refused;
        confirmationOverride = confirmationOverride_;
        presenter = presenter_;
    }
    if (!confirmationOverride && !presenter) {
        VEQDebug::log("无法确认 " + request.name + " 的配对请求：没有可以询问用户的界面，已拒绝");
        return Answer::refused;
    }
    Ask ask;
    // Declared after ask, so it is destroyed first and the handler's list never keeps a pointer to
    // a dead Ask.
    const Enrolled enrolled(*this, ask);
    if (!takeTurn(ask, deadline)) {
        VEQDebug::log("配对确认未能显示（等待超时或服务停止），视为拒绝");
        return Answer::refused;
    }
    // A phone that left while its request waited for its turn is not asked about.
    if (beforeAsking && !beforeAsking()) {
        // The callback ran without the lock, so a cancel may have slipped in; askerGone leads to
        // refused from both asking and withdrawn.
        std::lock_guard lock(seamMutex_);
        advance(ask, TurnEvent::askerGone);
        return Answer::askerGone;
    }
    // The override gets neither deadline nor cancel signal, so it cannot be interrupted; the
    // checks below still discard its answer if it comes too late.
    const bool approved =
        confirmationOverride ? confirmationOverride(request.name) : presenter->confirm(request, deadline, ask.cancel);
    bool withdrawn = false;
    {
        std::lock_guard lock(seamMutex_);
        // Read before advance(), which overwrites withdrawn with answered and would lose the fact
        // that a cancel arrived.
        withdrawn = ask.turn == Turn::withdrawn;
        advance(ask, TurnEvent::answered);
    }
    if (withdrawn) {
        VEQDebug::log("配对确认已取消，视为拒绝");
        return Answer::refused;
    }
    // Checked again here although the presenter has the deadline too, so an approval returned late
    // does not count.
    if (deadline.passed()) {
        VEQDebug::log("配对确认超时（配对码已过期），视为拒绝");
        return Answer::refused;
    }
    return approved ? Answer::approved : Answer::refused;
}

bool PairRequestHandler::takeTurn(Ask& ask, const platform::Deadline& deadline) {
    std::unique_lock lock(seamMutex_);
    // A stop() landing after the caller's stopped_ check but before enrolment finds no ask to
    // cancel. This second look catches it; without it the ask could still be shown.
    if (stopped_) advance(ask, TurnEvent::cancelled);
    // Wakes when this ask was refused by a cancel or when nobody holds the turn. Waiters are not
    // queued: whichever gets the mutex first takes it.
    clock().waitUntil(turnFreed_, lock, deadline.at(), [&] { return ask.turn != Turn::waiting || !turnTaken(); });
    // A turn that came free just as the bound passed is still taken: the answer is judged by the bound.
    if (ask.turn == Turn::waiting) advance(ask, turnTaken() ? TurnEvent::timedOut : TurnEvent::taken);
    return ask.turn == Turn::asking;
}

bool PairRequestHandler::advance(Ask& ask, TurnEvent event) {
    const auto to = next(ask.turn, event);
    if (!to) return false;
    ask.turn = *to;
    // Withdrawn has no transition for a further cancel, so repeated cancels fire the signal just
    // once.
    if (ask.turn == Turn::withdrawn) ask.cancel.fire();
    return true;
}

// A withdrawn ask still counts, which keeps a second question from appearing over one that is
// closing.
bool PairRequestHandler::turnTaken() const {
    return std::any_of(asks_.begin(), asks_.end(),
                       [](const Ask* ask) { return ask->turn == Turn::asking || ask->turn == Turn::withdrawn; });
}

std::size_t PairRequestHandler::waitingForTurn() const {
    std::lock_guard lock(seamMutex_);
    return static_cast<std::size_t>(
        std::count_if(asks_.begin(), asks_.end(), [](const Ask* ask) { return ask->turn == Turn::waiting; }));
}

void PairRequestHandler::setConfirmationOverride(ConfirmationOverride confirmationOverride) {
    // Affects later questions only; one in progress works with the copy it took.
    std::lock_guard lock(seamMutex_);
    confirmationOverride_ = std::move(confirmationOverride);
}

void PairRequestHandler::setPresenter(std::shared_ptr<PairConfirmationPresenter> presenter) {
    std::lock_guard lock(seamMutex_);
    presenter_ = std::move(presenter);
}

void PairRequestHandler::cancelPending() {
    {
        std::lock_guard lock(seamMutex_);
        // Entries are only advanced here, not removed; each is erased by its own thread's
        // Enrolled. Finished asks ignore the event.
        for (auto* ask : asks_)
            advance(*ask, TurnEvent::cancelled);
    }
    turnFreed_.notify_all();
}

void PairRequestHandler::stop() {
    {
        std::lock_guard lock(seamMutex_);
        // Set before cancelling, so an ask is either already listed and gets cancelled or sees
        // stopped_ later. The lock is released first because cancelPending() takes the same
        // non-recursive mutex.
        stopped_ = true;
    }
    cancelPending();
}

} // namespace veq
