#pragma once

#include "VEQTandrel/VEQExport.h"
#include "VEQTandrel/adapters/AgentAdapter.h"
#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQRequest.h"
#include "VEQTandrel/core/VEQResponse.h"
#include "VEQTandrel/server/BlobStore.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class PairRequestHandler;
class VEQConnection;
class VEQKeyStore;

// Answers the protocol's requests: device and adapter information, session lists and events from
// the agent adapters, blobs by digest, pair requests and ping. Every failure becomes an error
// response; nothing is thrown to the caller. Holds no mutable state.
class VEQ_EXPORT MessageRouter {
public:
    // Current Unix time in whole seconds.
    using UnixNow = std::function<std::int64_t()>;

    static constexpr std::int64_t kDefaultListLimit = 50;
    static constexpr std::int64_t kMaxListLimit = 200;
    static constexpr std::int64_t kDefaultEventLimit = 200;
    static constexpr std::int64_t kMaxEventLimit = 1000;
    // How many of an adapter's newest sessions session.get looks through for the requested id.
    static constexpr std::int64_t kSessionLookupLimit = 200;

    MessageRouter(std::string deviceId, std::string deviceName, std::string version,
                  std::vector<std::shared_ptr<AgentAdapter>> adapters, VEQKeyStore& keyStore,
                  std::vector<std::filesystem::path> allowedBlobRoots,
                  std::shared_ptr<PairRequestHandler> pairHandler, UnixNow now = {});

    // The connection is not consulted and may be null.
    VEQResponse handle(const VEQRequest& request, VEQConnection* conn) const;

    // A numeric parameter: whole numbers as they are, fractions truncated toward zero, numbers
    // beyond the integer range at its bound, anything else (absent, text, booleans) `def`; then
    // clamped to [min, max].
    static std::int64_t clampInt(const boost::json::value* value, std::int64_t def, std::int64_t min, std::int64_t max);
    // The DMI product name, " · Linux ", the kernel's major.minor.
    static std::string machineModel();

private:
    veq::Result<boost::json::value> deviceInfo() const;
    veq::Result<boost::json::value> adapterList() const;
    veq::Result<boost::json::value> sessionList(const boost::json::object& params) const;
    veq::Result<boost::json::value> sessionGet(const boost::json::object& params) const;
    VEQResponse handlePairRequest(const VEQRequest& request) const;
    veq::Result<boost::json::value> dispatch(const VEQRequest& request) const;

    const std::string deviceId_;
    const std::string deviceName_;
    const std::string version_;
    const std::vector<std::shared_ptr<AgentAdapter>> adapters_;
    [[maybe_unused]] VEQKeyStore& keyStore_; // kept for the router's lifetime; no method needs it
    const BlobStore blobs_;
    const std::shared_ptr<PairRequestHandler> pairHandler_;
    const UnixNow now_;
};
