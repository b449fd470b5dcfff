#pragma once

#include "VEQTandrel/adapters/AgentAdapter.h"
#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQRequest.h"
#include "VEQTandrel/core/VEQResponse.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/server/BlobStore.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

class PairRequestHandler;
class VEQConnection;
class VEQKeyStore;

// Answers the protocol's requests: device and adapter information, session lists and events from
// the agent adapters, blobs by digest, pair requests and ping. Every failure becomes an error
// response; nothing is thrown to the caller. Holds no mutable state.
class MessageRouter {
public:
    static constexpr std::int64_t kDefaultListLimit = 50;
    static constexpr std::int64_t kMaxListLimit = 200;
    static constexpr std::int64_t kDefaultEventLimit = 200;
    static constexpr std::int64_t kMaxEventLimit = 1000;
    // How many of an adapter's newest sessions session.get looks through for the requested id.
    static constexpr std::int64_t kSessionLookupLimit = 200;

    MessageRouter(std::string deviceId, std::string deviceName, std::string version,
                  std::vector<std::shared_ptr<AgentAdapter>> adapters, VEQKeyStore& keyStore,
                  std::vector<std::filesystem::path> allowedBlobRoots, std::shared_ptr<PairRequestHandler> pairHandler,
                  platform::Clock clock = {});

    // The connection is told only when a pair request's question is about to be shown, and may be
    // null. Safe to call from several threads at once.
    VEQResponse handle(const VEQRequest& request, VEQConnection* conn) const;
    // True for the methods that touch no adapter and no file, cheap enough to answer on the thread
    // that serves every connection.
    static bool answersAtOnce(std::string_view method);

    // The machine's name (DMI product, else board, else "Linux"), " · Linux ", the kernel's major.minor.
    static std::string machineModel();

private:
    veq::Result<boost::json::value> deviceInfo() const;
    veq::Result<boost::json::value> adapterList() const;
    veq::Result<boost::json::value> sessionList(const boost::json::object& params) const;
    veq::Result<boost::json::value> sessionGet(const boost::json::object& params) const;
    VEQResponse handlePairRequest(const VEQRequest& request, VEQConnection* conn) const;
    veq::Result<boost::json::value> dispatch(const VEQRequest& request) const;

    const std::string deviceId_;
    const std::string deviceName_;
    const std::string version_;
    const std::vector<std::shared_ptr<AgentAdapter>> adapters_;
    [[maybe_unused]] VEQKeyStore& keyStore_; // kept for the router's lifetime; no method needs it
    const BlobStore blobs_;
    const std::shared_ptr<PairRequestHandler> pairHandler_;
    const platform::Clock clock_;
};

} // namespace veq
