// Cost of the protocol's cryptography against what OpenSSL alone needs for the same work, measured
// in the same run and printed as ratios (ceiling time / our time; 1.0 means no overhead):
//  - seal + open of a 64 KiB payload through VEQSessionCipher against a bare EVP AES-256-GCM loop;
//  - the Mac's side of one handshake (file-backed key store) against one signature, one
//    verification, one key generation, one ECDH and one HKDF done directly;
//  - one signing-key load from the fallback file and, inside keyring-sandbox only, from the
//    Secret Service.
#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQHandshake.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/core/VEQSessionCipher.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/platform/SecretServiceCredentialStore.h"

#include "BenchRatio.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

using namespace veq;

namespace {

using Clock = std::chrono::steady_clock;
// Shared by the cipher benchmark and its bare counterpart, so that their times compare the same
// amount of work.
constexpr std::size_t kPayload = 64 * 1024;

// Removed at the end of main; the benchmarks run in between.
std::optional<veqtest::ScratchDir> scratch;

// The directory is made on first use, so a run filtered down to benchmarks that need no key store
// creates none.
const std::filesystem::path& scratchDir() {
    if (!scratch) scratch.emplace();
    return scratch->path();
}

// ---- seal + open -------------------------------------------------------------------------------

void BM_SealOpen64K_Cipher(benchmark::State& state) {
    const veq::Bytes secret(32, 7), nI(16, 1), nM(16, 2);
    auto mac = std::move(VEQSessionCipher::make(secret, nI, nM).value());
    // The phone's box, sealed once with the phone-to-Mac key, is what the Mac opens.
    veq::Bytes salt(nI);
    // The salt is nI followed by nM, 32 bytes. HKDF output depends on that order, so it has to
    // match the derivation inside VEQSessionCipher, or open() rejects the box.
    salt.insert(salt.end(), nM.begin(), nM.end());
    unsigned char c2s[32];
    {
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
        // These are arrays, not pointers to literals, because OSSL_PARAM takes non-const pointers.
        // The info length of 9 passed below leaves out the closing zero byte.
        char md[] = "SHA256", info[] = "VEQ/1 c2s";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), 32),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 9), OSSL_PARAM_construct_end()};
        EVP_KDF_derive(ctx, c2s, 32, params);
        EVP_KDF_CTX_free(ctx);
        EVP_KDF_free(kdf);
    }
    const veq::Bytes payload(kPayload, 0x61);
    // Laid out as a 12-byte nonce, the ciphertext and a 16-byte tag: 65,564 bytes in all.
    veq::Bytes box(12 + kPayload + 16, 0);
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        // The IV argument points at the box itself, so its first 12 bytes are both the nonce used
        // and the nonce sent.
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, c2s, box.data());
        EVP_EncryptUpdate(ctx, box.data() + 12, &n, payload.data(), static_cast<int>(kPayload));
        EVP_EncryptFinal_ex(ctx, box.data() + 12 + kPayload, &n);
        // GCM has its tag ready only after EVP_EncryptFinal_ex, so this call cannot move up.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, box.data() + 12 + kPayload);
        EVP_CIPHER_CTX_free(ctx);
    }
    // The same box is opened in each iteration, so the benchmark depends on open() accepting a
    // repeated box. If the cipher came to refuse repeats, the error below would be reported.
    for (auto _ : state) {
        auto sealed = mac->seal(payload);
        auto opened = mac->open(box);
        if (!sealed.ok() || !opened.ok()) state.SkipWithError("seal or open failed");
        benchmark::DoNotOptimize(sealed);
        benchmark::DoNotOptimize(opened);
    }
    // Counts the payload twice, once for seal and once for open: 131,072 bytes per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kPayload));
}

// The ceiling: one context, preallocated buffers, only the per-message calls.
void BM_SealOpen64K_BareEvp(benchmark::State& state) {
    unsigned char key[32] = {7};
    unsigned char nonce[12] = {};
    const veq::Bytes payload(kPayload, 0x61);
    veq::Bytes sealed(kPayload + 16), opened(kPayload);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // Cipher and key are set once out here, which keeps the AES key schedule out of the measured
    // loop. Two contexts are used so that neither has to change direction.
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, nullptr);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        ++counter;
        // The counter fills the last 8 bytes of the nonce and the first 4 stay zero. It grows
        // before each use, so no nonce repeats within a run.
        std::memcpy(nonce + 4, &counter, 8);
        int n = 0;
        // Null for cipher and key keeps those set earlier; only the nonce is replaced.
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(enc, sealed.data(), &n, payload.data(), static_cast<int>(kPayload));
        // GCM adds no padding, so the final call writes nothing at this address, and the tag can
        // go there next.
        EVP_EncryptFinal_ex(enc, sealed.data() + kPayload, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kPayload);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), static_cast<int>(kPayload));
        // The expected tag must be in place before EVP_DecryptFinal_ex, which does the comparison
        // and returns 1 only on a match.
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + kPayload);
        if (EVP_DecryptFinal_ex(dec, opened.data() + kPayload, &n) != 1) state.SkipWithError("tag");
        benchmark::DoNotOptimize(opened.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kPayload));
}

// ---- handshake ---------------------------------------------------------------------------------

struct RawKey {
    // A fresh P-256 key pair, owned by this struct and freed in its destructor; use a RawKey in
    // place or by reference.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ~RawKey() { EVP_PKEY_free(key); }
    // Returns the uncompressed point, 65 bytes: one format byte and two 32-byte coordinates.
    // OpenSSL allocates `out`, so it is copied and then released with OPENSSL_free.
    veq::Bytes publicX963() const {
        unsigned char* out = nullptr;
        const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &out);
        veq::Bytes point(out, out + n);
        OPENSSL_free(out);
        return point;
    }
    veq::Bytes sign(const veq::Bytes& data) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // n goes in as the buffer's capacity and comes back as the signature's length. A
        // DER-encoded P-256 signature takes at most 72 bytes and varies in length, hence the
        // resize at the end.
        std::size_t n = 80;
        veq::Bytes sig(n);
        // Signing hashes `data` with SHA-256 itself. A caller that passes a digest, as the
        // handshake does, gets a signature over the hash of that digest.
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(md, sig.data(), &n, data.data(), data.size());
        EVP_MD_CTX_free(md);
        sig.resize(n);
        return sig;
    }
};

veq::Bytes sha256(const veq::Bytes& data) {
    veq::Bytes digest(32);
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

// Plays both sides of the handshake but times only the Mac's. The phone's key generation, hashing
// and signing happen outside the two timed spans, which are added up by hand.
void BM_Handshake_MacSide(benchmark::State& state) {
    // Shares its directory with the short-lived store below, which has to run first so that the
    // key file exists before timing starts.
    VEQKeyStore store(scratchDir() / "handshake", std::make_shared<platform::InMemoryCredentialStore>());
    {
        auto refusing = std::make_shared<platform::InMemoryCredentialStore>();
        refusing->setMode(platform::InMemoryCredentialStore::Mode::unavailable);
        // Silences the log while the refused credential store is in use; the empty function passed
        // afterwards takes this sink out again.
        VEQDebug::setSinkForTesting([](std::string_view) {});
        (void)VEQKeyStore(scratchDir() / "handshake", refusing).signingKey(); // the key lives in signing.key
        VEQDebug::setSinkForTesting({});
    }
    RawKey phoneSigning;
    const veq::Bytes phonePublic = phoneSigning.publicX963();
    // Answers any device id with the one phone key. It captures by reference, so phonePublic must
    // outlive the handshakes that call it.
    auto lookup = [&](const std::string&) -> std::optional<veq::Bytes> { return phonePublic; };
    for (auto _ : state) {
        RawKey phoneEphemeral;
        const veq::Bytes eiPub = phoneEphemeral.publicX963();
        const veq::Bytes ni(16, 3);
        const boost::json::object hello{{"e_i_pub", Base64::encode(eiPub)}, {"n_i", Base64::encode(ni)}};

        // The first span covers creating the handshake and answering the hello.
        const auto start = Clock::now();
        auto handshake = std::move(VEQHandshake::make(store, lookup).value());
        auto ack = handshake->handleHello(hello);
        auto elapsed = Clock::now() - start;

        veq::Bytes joined(eiPub);
        // Builds the transcript in the order e_i_pub, e_m_pub, n_i, n_m. The two points take 65
        // bytes each, so a length of 130 marks the moment after e_m_pub, where n_i goes in; adding
        // n_m then takes the length past 146, so the test does not match again.
        for (const char* key : {"e_m_pub", "n_m"}) {
            const auto part = Base64::decode(ack->at(key).as_string()).value();
            joined.insert(joined.end(), part.begin(), part.end());
            if (joined.size() == 130) joined.insert(joined.end(), ni.begin(), ni.end());
        }
        const boost::json::object auth{{"device_id", "phone"},
                                       {"sig", Base64::encode(phoneSigning.sign(sha256(joined)))}};

        // Restarts the clock for the second span, after the phone has signed.
        const auto resumed = Clock::now();
        const auto ok = handshake->handleAuth(auth);
        elapsed += Clock::now() - resumed;
        // Checked after the clock has stopped, so the check adds nothing to the result.
        if (!ok.ok()) state.SkipWithError(ok.error().description().c_str());
        // UseManualTime makes the library report this value instead of the loop's own time, so it
        // has to be set in each iteration.
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}

void BM_Raw_Sign(benchmark::State& state) {
    RawKey key;
    // 32 bytes, the length of the digest that is signed in the handshake.
    const veq::Bytes digest(32, 5);
    for (auto _ : state)
        benchmark::DoNotOptimize(key.sign(digest));
}

void BM_Raw_Verify(benchmark::State& state) {
    RawKey key;
    const veq::Bytes digest(32, 5);
    const veq::Bytes sig = key.sign(digest);
    for (auto _ : state) {
        // The context is made and freed inside the loop, as in RawKey::sign, so both raw figures
        // include that cost.
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.key);
        if (EVP_DigestVerify(md, sig.data(), sig.size(), digest.data(), digest.size()) != 1)
            state.SkipWithError("verify");
        EVP_MD_CTX_free(md);
    }
}

void BM_Raw_Keygen(benchmark::State& state) {
    for (auto _ : state) {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        benchmark::DoNotOptimize(key);
        EVP_PKEY_free(key);
    }
}

void BM_Raw_Ecdh(benchmark::State& state) {
    RawKey mine, peer;
    unsigned char secret[32];
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.key, nullptr);
        // Capacity on the way in and length on the way out, so it is set again for each
        // derivation. A P-256 shared secret is 32 bytes.
        std::size_t n = 32;
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer.key);
        EVP_PKEY_derive(ctx, secret, &n);
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(secret);
    }
}

void BM_Raw_Hkdf(benchmark::State& state) {
    // Fetched once outside the loop, so looking up the algorithm is not counted; the
    // per-derivation context is.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    unsigned char ikm[32] = {1}, salt[32] = {2}, out[32];
    char md[] = "SHA256", info[] = "VEQ/1 s2c";
    for (auto _ : state) {
        EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
                               OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, 32),
                               OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, 32),
                               OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 9),
                               OSSL_PARAM_construct_end()};
        EVP_KDF_derive(ctx, out, 32, params);
        EVP_KDF_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
    EVP_KDF_free(kdf);
}

// ---- key loads ---------------------------------------------------------------------------------

void BM_KeyLoad_File(benchmark::State& state) {
    // With the credential store unavailable, the key store has to fall back to its file, which is
    // the path to be timed.
    auto refusing = std::make_shared<platform::InMemoryCredentialStore>();
    refusing->setMode(platform::InMemoryCredentialStore::Mode::unavailable);
    VEQKeyStore store(scratchDir() / "file", refusing);
    // The call below makes sure a key exists before the loop, so the loop times loads and not the
    // creation of a key.
    VEQDebug::setSinkForTesting([](std::string_view) {});
    (void)store.signingKey();
    VEQDebug::setSinkForTesting({});
    for (auto _ : state) {
        auto key = store.signingKey();
        if (!key.ok()) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(key);
    }
}

// Only inside keyring-sandbox, which exports KEYRING_SANDBOX_HOME: never the user's own keyring.
bool inKeyringSandbox() { return std::getenv("KEYRING_SANDBOX_HOME") != nullptr; }

void BM_KeyLoad_SecretService(benchmark::State& state) {
    VEQKeyStore store(scratchDir() / "keyring", std::make_shared<platform::SecretServiceCredentialStore>());
    // Runs once before timing, both to have a key in place and to end the benchmark early when the
    // service cannot be reached.
    if (!store.signingKey().ok()) return state.SkipWithError("no Secret Service");
    for (auto _ : state) {
        auto key = store.signingKey();
        if (!key.ok()) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(key);
    }
}

// Times the credential read without a key store on top, so the gap to BM_KeyLoad_SecretService
// shows what the store itself adds.
void BM_SecretServiceRead(benchmark::State& state) {
    platform::SecretServiceCredentialStore credentials;
    for (auto _ : state) {
        auto read = credentials.read(VEQKeyStore::keychainService, VEQKeyStore::identityAccount);
        if (read.status != platform::CredentialStore::Status::ok) state.SkipWithError(read.reason.c_str());
    }
}

} // namespace

constexpr int kRepetitions = 5;
BENCHMARK(BM_SealOpen64K_Cipher)->Repetitions(kRepetitions);
BENCHMARK(BM_SealOpen64K_BareEvp)->Repetitions(kRepetitions);
// Needs UseManualTime because the loop body also does the phone's work, which would otherwise be
// counted.
BENCHMARK(BM_Handshake_MacSide)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_Raw_Sign)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_Raw_Verify)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_Raw_Keygen)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_Raw_Ecdh)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_Raw_Hkdf)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_KeyLoad_File)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

int main(int argc, char** argv) {
    // Registered at run time and not with the BENCHMARK macro, so outside the sandbox these two do
    // not exist and no filter can start them.
    if (inKeyringSandbox()) {
        benchmark::RegisterBenchmark("BM_KeyLoad_SecretService", BM_KeyLoad_SecretService)
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(kRepetitions);
        benchmark::RegisterBenchmark("BM_SecretServiceRead", BM_SecretServiceRead)
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(kRepetitions);
    }
    // Runs everything and collects the times, so it must come before the report and before the
    // scratch directory is removed.
    const auto times = benchratio::runBenchmarks(argc, argv);
    // Benchmarks are looked up by name, so renaming a function means changing its string here too.
    // The handshake is set against the sum of the five raw operations.
    benchratio::printRatios(
        stdout,
        {{"seal+open 64 KiB: VEQSessionCipher vs bare EVP", "BM_SealOpen64K_Cipher", "BM_SealOpen64K_BareEvp", 0.9},
         {"Mac-side handshake: VEQHandshake vs raw OpenSSL sum", "BM_Handshake_MacSide",
          "BM_Raw_Sign + BM_Raw_Verify + BM_Raw_Keygen + BM_Raw_Ecdh + BM_Raw_Hkdf", 0.7}},
        times);
    // A benchmark that was filtered out or not registered has no time, and its line is left out.
    // Seconds become microseconds: 0.00015 prints as 150.0.
    const auto printMicroseconds = [&](const char* what, const char* name) {
        if (auto seconds = times.seconds(name)) std::printf("%-62s %8.1f us\n", what, *seconds * 1e6);
    };
    printMicroseconds("key load, signing.key", "BM_KeyLoad_File");
    printMicroseconds("key load, Secret Service", "BM_KeyLoad_SecretService");
    printMicroseconds("Secret Service item read alone", "BM_SecretServiceRead");
    // Removes the directory here, once the benchmarks and their key stores are gone, and not
    // during static destruction.
    scratch.reset();
    return 0;
}
