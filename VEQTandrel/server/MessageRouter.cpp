/*
 * Turns a parsed request into a response. handle() sends pair.request to the pairing path, which
 * needs the connection, and everything else through dispatch(), whose methods return a value or an
 * error for handle() to wrap with the request's id. Adapters are asked afresh for every request
 * and nothing is cached here, so the members stay as constructed and threads can share one router.
 */
#include "VEQTandrel/server/MessageRouter.h"

#include "VEQTandrel/core/DeviceInfoPayload.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/pairing/PairRequestHandler.h"
#include "VEQTandrel/platform/MachineInfo.h"
#include "VEQTandrel/server/VEQConnection.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <limits>

namespace veq {

namespace {

// The upper limit for since_seq, which in effect leaves it bounded only below, at 0.
constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();

boost::json::array descriptors(const std::vector<std::shared_ptr<AgentAdapter>>& adapters) {
    boost::json::array out;
    for (const auto& adapter : adapters)
        out.push_back(adapter->probe().toDescriptor(*adapter).toDict());
    return out;
}

} // namespace

// Adapters are called without a null check, so the list must hold no null pointer. A null
// pairHandler is allowed and turns pairing off. The key store is held by reference and must
// outlive the router.
MessageRouter::MessageRouter(std::string deviceId, std::string deviceName, std::string version,
                             std::vector<std::shared_ptr<AgentAdapter>> adapters, VEQKeyStore& keyStore,
                             std::vector<std::filesystem::path> allowedBlobRoots,
                             std::shared_ptr<PairRequestHandler> pairHandler, platform::Clock clock)
    : deviceId_(std::move(deviceId)), deviceName_(std::move(deviceName)), version_(std::move(version)),
      adapters_(std::move(adapters)), keyStore_(keyStore), blobs_(std::move(allowedBlobRoots)),
      pairHandler_(std::move(pairHandler)), clock_(std::move(clock)) {}

// Both error paths keep request.id, so the phone can match a failure to what it asked. A VEQError
// keeps its own code when thrown, as it does when returned; other standard exceptions become
// INTERNAL.
VEQResponse MessageRouter::handle(const VEQRequest& request, VEQConnection* conn) const {
    try {
        if (request.method == "pair.request") return handlePairRequest(request, conn);
        auto result = dispatch(request);
        if (!result) return VEQResponse::failure(request.id, result.error().code(), result.error().description());
        return VEQResponse::success(request.id, std::move(result).value());
    } catch (const VEQError& error) {
        return VEQResponse::failure(request.id, error.code(), error.description());
    } catch (const std::exception& error) {
        // An adapter that breaks its promise not to throw must not take the server down with it.
        return VEQResponse::failure(request.id, "INTERNAL", error.what());
    }
}

// VEQConnection runs a method named here directly on its io thread, so one that reads files or
// waits would hold up the other connections there.
bool MessageRouter::answersAtOnce(std::string_view method) { return method == "ping"; }

// pair.request is missing from this chain because handle() takes it first; a name that matches
// nothing ends as an unknown-method error.
veq::Result<boost::json::value> MessageRouter::dispatch(const VEQRequest& request) const {
    const auto& method = request.method;
    if (method == "device.info") return deviceInfo();
    if (method == "adapter.list") return adapterList();
    if (method == "session.list") return sessionList(request.params);
    if (method == "session.get") return sessionGet(request.params);
    if (method == "blob.head") {
        auto result = blobs_.head(request.params);
        if (!result) return result.error();
        return boost::json::value(std::move(result).value());
    }
    if (method == "blob.get") {
        auto result = blobs_.get(request.params);
        if (!result) return result.error();
        return boost::json::value(std::move(result).value());
    }
    if (method == "ping")
        return boost::json::value(boost::json::object{{"pong", true}, {"clock", clock_.unixSeconds()}});
    return VEQError::unknownMethod(method);
}

std::string MessageRouter::machineModel() {
    return platform::machineName() + " · Linux " + platform::kernelMajorMinor();
}

veq::Result<boost::json::value> MessageRouter::deviceInfo() const {
    DeviceInfoPayload info;
    info.deviceId = deviceId_;
    info.name = deviceName_;
    info.model = machineModel();
    info.version = version_;
    info.clock = clock_.unixSeconds();
    for (const auto& adapter : adapters_)
        info.adapters.push_back(adapter->probe().toDescriptor(*adapter).toDict());
    return boost::json::value(info.toDict());
}

veq::Result<boost::json::value> MessageRouter::adapterList() const {
    return boost::json::value(descriptors(adapters_));
}

// Merges the adapters' sessions, newest first, and cuts the result to the limit. Each adapter is
// asked for the full limit, since all the newest sessions may belong to one of them: with limit 50
// and two adapters returning 50 each, 100 are sorted and 50 kept.
veq::Result<boost::json::value> MessageRouter::sessionList(const boost::json::object& params) const {
    const auto limit = VEQJson::clampedInt(params.if_contains("limit"), kDefaultListLimit, 1, kMaxListLimit);
    const auto filter = VEQJson::stringMember(params, "adapter_id");
    std::vector<SessionSummary> collected;
    for (const auto& adapter : adapters_) {
        // A missing or empty adapter_id means no filter; an id that matches no adapter gives an
        // empty list, not an error.
        if (filter && !filter->empty() && *filter != adapter->id()) continue;
        auto sessions = adapter->listOnlineSessions(limit);
        // An adapter that fails is left out, so that the others can still be listed.
        if (!sessions) continue;
        collected.insert(collected.end(), std::make_move_iterator(sessions->begin()),
                         std::make_move_iterator(sessions->end()));
    }
    // The stable sort keeps sessions with equal updatedAt in adapter order, so ties do not swap
    // places between polls.
    std::stable_sort(collected.begin(), collected.end(),
                     [](const SessionSummary& a, const SessionSummary& b) { return a.updatedAt > b.updatedAt; });
    if (collected.size() > static_cast<std::size_t>(limit)) collected.resize(static_cast<std::size_t>(limit));
    boost::json::array sessions;
    for (const auto& summary : collected)
        sessions.push_back(summary.toDict());
    // Counted before the array is moved into the reply, after which its size could not be relied
    // on.
    const auto kept = static_cast<std::int64_t>(sessions.size());
    return boost::json::value(boost::json::object{{"sessions", std::move(sessions)}, {"next_cursor", kept}});
}

// Asks the adapters in turn and answers from the first that can read the session, so their order
// decides should two know the same id.
veq::Result<boost::json::value> MessageRouter::sessionGet(const boost::json::object& params) const {
    const auto sessionIdView = VEQJson::stringMember(params, "session_id");
    if (!sessionIdView || sessionIdView->empty()) return VEQError::badParams("缺少 session_id");
    const std::string sessionId(*sessionIdView);
    // Clamping since to 0 or more keeps the subtraction below from overflowing. With since 10 and
    // eventCount 25, returning 10 events gives 10 < 15, so more remain; returning 15 gives 15 <
    // 15, so none do.
    const auto since = VEQJson::clampedInt(params.if_contains("since_seq"), 0, 0, kInt64Max);
    const auto limit = VEQJson::clampedInt(params.if_contains("limit"), kDefaultEventLimit, 1, kMaxEventLimit);
    for (const auto& adapter : adapters_) {
        auto read = adapter->readListedSession(sessionId, since, limit, kSessionLookupLimit);
        // A failed read counts as "not here", so an adapter's own error is not passed on: the
        // phone is told that the session does not exist once all have failed.
        if (!read) continue;
        boost::json::array out;
        out.reserve(read->events.size());
        for (auto& event : read->events)
            out.push_back(std::move(event).toDict());
        const auto returned = static_cast<std::int64_t>(read->events.size());
        // since + returned < eventCount, written so that nothing can overflow.
        const bool hasMore = since < read->eventCount && returned < read->eventCount - since;
        return boost::json::value(boost::json::object{{"events", std::move(out)}, {"has_more", hasMore}});
    }
    return VEQError::badParams("会话不存在: " + sessionId);
}

// Maps the pairing decision to a response. The call returns when the handler has decided, which
// may take as long as the user does, so it belongs off the io thread.
VEQResponse MessageRouter::handlePairRequest(const VEQRequest& request, VEQConnection* conn) const {
    if (!pairHandler_) {
        const auto error = VEQError::badParams("配对未启用（pairHandler 未注入）");
        return VEQResponse::failure(request.id, error.code(), error.description());
    }
    // The connection keeps its place from here: the user is about to look at its request.
    auto outcome =
        pairHandler_->handleRequest(request.params, [conn] { return conn == nullptr || conn->askingUser(); });
    using Kind = PairRequestHandler::Decision::Kind;
    // A phone that is already paired gets the same success as one just allowed, so repeating the
    // request does no harm to it. The kinds without a break all return.
    switch (outcome.decision.kind) {
    case Kind::allowed:
    case Kind::alreadyPaired: return VEQResponse::success(request.id, std::move(outcome.result));
    case Kind::denied: return VEQResponse::failure(request.id, "USER_DENIED", "用户在电脑上拒绝了配对");
    case Kind::expired:
        return VEQResponse::failure(request.id, "NONCE_EXPIRED", "配对码已过期或已使用，请在电脑上重新生成");
    case Kind::badSignature: return VEQResponse::failure(request.id, "BAD_SIGNATURE", "配对请求签名校验失败");
    case Kind::notStored: {
        const auto error = VEQError::ioFailed("配对结果无法保存到电脑，配对未完成");
        return VEQResponse::failure(request.id, error.code(), error.description());
    }
    }
    // Reached only for a kind the switch does not list; it is answered as a refusal, so that an
    // unknown outcome is not reported as a pairing.
    return VEQResponse::failure(request.id, "USER_DENIED", "用户在电脑上拒绝了配对");
}

} // namespace veq
