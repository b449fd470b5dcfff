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
constexpr std::size_t kX963PublicKeyBytes = 65;

Outcome failure(Decision decision, std::string_view code) {
    return {std::move(decision), boost::json::object{{"ok", false}, {"code", code}}};
}

Outcome success(Decision decision, const std::string& deviceId) {
    return {std::move(decision), boost::json::object{{"ok", true}, {"device_id", deviceId}}};
}

std::optional<veq::Bytes> base64Member(const boost::json::object& params, std::string_view key) {
    auto text = VEQJson::stringMember(params, key);
    if (!text) return std::nullopt;
    return Base64::decode(*text);
}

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

PairRequestHandler::PairRequestHandler(std::shared_ptr<PairingStore> pairingStore, SignatureVerifier verifySignature)
    : pairingStore_(std::move(pairingStore)), verifySignature_(verifySignature) {}

PairRequestHandler::~PairRequestHandler() { stop(); }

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
        if (!inFlightNonces_.insert(n).second) return failure(Decision::denied(), "IN_FLIGHT");
    }
    struct InFlight {
        PairRequestHandler& handler;
        const std::string& nonce;
        ~InFlight() {
            std::lock_guard lock(handler.lock_);
            handler.inFlightNonces_.erase(nonce);
        }
    } inFlight{*this, n};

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
            pairingStore_->consumePairNonce(n);
            VEQDebug::log("设备 " + shown.name + " 已配对过，幂等放行");
            return success(Decision::alreadyPaired(deviceId), deviceId);
        }
        VEQDebug::log("⚠️ 设备 " + shown.deviceId + " 公钥变化，需用户确认");
        shown.replacesKey = true;
    } else if (looksLikeAnotherPairedId(deviceId, shown.deviceId)) {
        VEQDebug::log("⚠️ 设备 " + shown.deviceId + " 的 ID 看起来与一台已配对设备相同，需用户确认");
        shown.looksLikePairedId = true;
    }

    if (!presentConfirmation(shown, n, beforeAsking)) {
        VEQDebug::log("用户拒绝了 " + shown.name + " 的配对请求（nonce 未消费，可重试）");
        return failure(Decision::denied(), "USER_DENIED");
    }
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

bool PairRequestHandler::looksLikeAnotherPairedId(std::string_view deviceId, std::string_view shownId) const {
    const auto paired = pairingStore_->allPaired();
    return std::any_of(paired.begin(), paired.end(), [&](const PairedDevice& device) {
        return device.deviceId != deviceId && PeerText::plain(device.deviceId, PeerText::kMaxDeviceIdChars) == shownId;
    });
}

bool PairRequestHandler::presentConfirmation(const PairConfirmationRequest& request, std::string_view nonce,
                                             const BeforeAsking& beforeAsking) {
    ConfirmationOverride confirmationOverride;
    {
        std::lock_guard lock(seamMutex_);
        confirmationOverride = confirmationOverride_;
    }
    if (confirmationOverride) return (!beforeAsking || beforeAsking()) && confirmationOverride(request.name);

    // The answer is only worth waiting for while the nonce can still be spent. A stored expiry far
    // in the future (a hand-edited file) does not stretch the wait beyond one nonce lifetime.
    auto secondsLeft = pairingStore_->nonceSecondsLeft(nonce);
    if (!secondsLeft || *secondsLeft <= 0) return false;
    const double bound = std::min(*secondsLeft, VEQ::pairTtlSeconds);
    const auto deadline =
        clock().after(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(bound)));
    return askPresenter(request, deadline, beforeAsking);
}

bool PairRequestHandler::askPresenter(const PairConfirmationRequest& request, const platform::Deadline& deadline,
                                      const BeforeAsking& beforeAsking) {
    std::shared_ptr<PairConfirmationPresenter> presenter;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(seamMutex_);
        if (stopped_) return false;
        presenter = presenter_;
        epoch = cancelEpoch_;
    }
    if (!presenter) {
        VEQDebug::log("无法确认 " + request.name + " 的配对请求：没有可以询问用户的界面，已拒绝");
        return false;
    }
    if (!takeTurn(deadline, epoch)) {
        VEQDebug::log("配对确认未能显示（等待超时或服务停止），视为拒绝");
        return false;
    }
    // A phone that left while its request waited for its turn is not asked about.
    if (beforeAsking && !beforeAsking()) {
        releaseTurn();
        return false;
    }
    std::shared_ptr<platform::CancelSignal> cancel;
    {
        std::lock_guard lock(seamMutex_);
        cancel = activeCancel_;
    }
    bool approved = presenter->confirm(request, deadline, *cancel);
    if (cancel->fired()) {
        approved = false;
        VEQDebug::log("配对确认已取消，视为拒绝");
    } else if (deadline.passed()) {
        approved = false;
        VEQDebug::log("配对确认超时（配对码已过期），视为拒绝");
    }
    releaseTurn();
    return approved;
}

bool PairRequestHandler::takeTurn(const platform::Deadline& deadline, std::uint64_t epoch) {
    std::unique_lock lock(seamMutex_);
    const auto mine = [&] { return !presenting_ || stopped_ || cancelEpoch_ != epoch; };
    ++waiting_;
    clock().waitUntil(turnFreed_, lock, deadline.at(), mine);
    --waiting_;
    if (presenting_ || stopped_ || cancelEpoch_ != epoch) return false;
    presenting_ = true;
    activeCancel_ = std::make_shared<platform::CancelSignal>();
    return true;
}

void PairRequestHandler::releaseTurn() {
    {
        std::lock_guard lock(seamMutex_);
        presenting_ = false;
        activeCancel_.reset();
    }
    turnFreed_.notify_all();
}

std::size_t PairRequestHandler::waitingForTurn() const {
    std::lock_guard lock(seamMutex_);
    return waiting_;
}

void PairRequestHandler::setConfirmationOverride(ConfirmationOverride confirmationOverride) {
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
        ++cancelEpoch_;
        if (activeCancel_) activeCancel_->fire();
    }
    turnFreed_.notify_all();
}

void PairRequestHandler::stop() {
    {
        std::lock_guard lock(seamMutex_);
        stopped_ = true;
    }
    cancelPending();
}

} // namespace veq
