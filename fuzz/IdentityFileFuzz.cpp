// identity.json as a damaged or hostile file: the streaming reader must find exactly the id a reader
// of the whole document finds, and nothing may crash or hang.
#include "VEQTandrel/core/IdentityFile.h"
#include "VEQTandrel/core/VEQJson.h"

#include "support/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

using namespace veq;

namespace {

// What a reader that holds the whole file makes of it.
std::optional<std::string> wholeDocumentId(std::string_view text) {
    auto object = VEQJson::parseObject(text);
    if (!object) return std::nullopt;
    auto id = VEQJson::stringMember(*object, "device_id");
    if (!id || id->empty() || id->size() > IdentityFile::kMaxDeviceIdBytes) return std::nullopt;
    return std::string(*id);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const veqtest::ScratchDir dir("veq-identity-fuzz-"); // removed when the fuzzer exits
    static const auto path = dir / "identity.json";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));

    const auto reading = IdentityFile::read(path);
    const auto expected = wholeDocumentId(text);
    const bool found = reading.status == IdentityFile::Reading::Status::found;
    if (found != expected.has_value()) std::abort();
    if (found && reading.deviceId != *expected) std::abort();
    if (!found && reading.status != IdentityFile::Reading::Status::unusable) std::abort(); // the file is there
    return 0;
}
