// Hello then auth from an unauthenticated peer. Two input shapes, chosen by the first byte:
//  - JSON: the rest is "<hello JSON>\n<auth JSON>", each parsed as the connection would;
//  - fields: the rest is cut into e_i_pub, n_i, device_id and sig, sent as well-formed members,
//    which reaches the length checks, the lookup and the signature check far more often.
// Every outcome must be a value (a result or one of the step's errors), never a crash or a hang.
#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQHandshake.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"

#include "support/TestSupport.h"

using namespace veq;

namespace {

// A file-backed key store in a scratch folder that goes away with the process.
VEQKeyStore& keyStore() {
    static veqtest::ScratchDir dir;
    static VEQKeyStore store(dir.path(), std::make_shared<platform::InMemoryCredentialStore>());
    return store;
}

const veq::Bytes& pairedKey() {
    static const veq::Bytes key = platform::P256PrivateKey::generate()->publicKeyX963();
    return key;
}

std::optional<veq::Bytes> lookup(const std::string& id) {
    if (id == "phone") return pairedKey();
    if (id == "broken") return veq::Bytes(3, 4);
    return std::nullopt;
}

// Takes a length-prefixed slice off the front of the input.
veq::ByteView take(veq::ByteView& in) {
    if (in.empty()) return {};
    const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
    const auto slice = in.subspan(1, n);
    in = in.subspan(1 + n);
    return slice;
}

void check(const veq::Result<void>& auth, const VEQHandshake& handshake) {
    // A cipher exists exactly when an auth succeeded, and nothing forged can make one succeed.
    if (auth.ok() || handshake.cipher() || handshake.peerDeviceId()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto made = VEQHandshake::make(keyStore(), lookup);
    if (!made) std::abort();
    VEQHandshake& handshake = **made;
    veq::ByteView in(data + 1, size - 1);

    if (data[0] & 1) {
        const auto text = veq::textOf(in);
        const auto cut = text.find('\n');
        const auto hello = VEQJson::parseObject(text.substr(0, cut));
        const auto auth =
            VEQJson::parseObject(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
        if (hello) (void)handshake.handleHello(*hello);
        if (auth) check(handshake.handleAuth(*auth), handshake);
        return 0;
    }

    const auto eiPub = take(in);
    const auto ni = take(in);
    const auto deviceId = take(in);
    const auto sig = in;
    boost::json::object hello{{"e_i_pub", Base64::encode(eiPub)}, {"n_i", Base64::encode(ni)}};
    if (data[0] & 2) hello["e_i_pub"] = Base64::encode(pairedKey());
    (void)handshake.handleHello(hello);
    boost::json::object auth{{"device_id", std::string(veq::textOf(deviceId))}, {"sig", Base64::encode(sig)}};
    check(handshake.handleAuth(auth), handshake);
    (void)VEQKeyStore::verify(sig, ni, eiPub);
    return 0;
}
