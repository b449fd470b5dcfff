#include "VEQTandrel/adapters/AgentAdapter.h"

namespace veq {

std::string_view toString(AdapterHealth health) {
    switch (health) {
    case AdapterHealth::online: return "online";
    case AdapterHealth::offline: return "offline";
    case AdapterHealth::needsLogin: return "needs_login";
    case AdapterHealth::error: return "error";
    }
    return "error";
}

std::optional<AdapterHealth> adapterHealthFromString(std::string_view text) {
    for (auto health : {AdapterHealth::online, AdapterHealth::offline, AdapterHealth::needsLogin, AdapterHealth::error})
        if (toString(health) == text) return health;
    return std::nullopt;
}

AdapterDescriptor ProbeResult::toDescriptor(const AgentAdapter& adapter) const {
    return {adapter.id(), adapter.displayName(), std::string(toString(health)), capabilities};
}

} // namespace veq
