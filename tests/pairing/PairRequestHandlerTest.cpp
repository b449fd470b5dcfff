/*
 * Drives the pairing request handler from a phone's JSON request to its decision, reply, log lines
 * and stored pairing. Requests carry a nonce issued by a real pairing store in a scratch
 * directory, and a manual clock stands in for time so that lifetimes and bounds can be crossed at
 * chosen moments. Most handlers take a fake signature check, while one test uses real P-256 keys.
 * User answers come from an override callback or a presenter, and the later tests run requests on
 * other threads to cover cancelling, stopping and waiting for a turn. A nonce must be issued
 * before its request is signed, since the signature covers it.
 */
#include "VEQTandrel/pairing/PairRequestHandler.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/pairing/PeerText.h"
#include "VEQTandrel/platform/P256Key.h"
#include "VEQTandrel/platform/P256PublicKey.h"

#include "support/ManualClock.h"
#include "support/StoreTestSupport.h"
#include "support/TestSupport.h"

#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace veq {

using veqtest::ManualClock;
using veqtest::ScratchDir;
using Decision = PairRequestHandler::Decision;
using SteadyClock = std::chrono::steady_clock;

// Readable failure messages for decisions.
void PrintTo(const PairRequestHandler::Decision& decision, std::ostream* out) { *out << decision.text(); }

namespace {

veq::Bytes keyOf(std::uint8_t fill) {
    veq::Bytes key(65, fill);
    key[0] = 0x04;
    return key;
}

// Stands in for ECDSA: a signature is the digest followed by the first bytes of the signer's key,
// so it binds the nonce, the device id and the key as a real one does.
veq::Bytes fakeSign(std::string_view nonce, std::string_view deviceId, const veq::Bytes& key) {
    // The digest is 32 bytes and key bytes 1 to 8 follow, 40 in all. Byte 0 is left out because it
    // is the same 0x04 in each key from keyOf and would tell no signer from another.
    auto signature = PairRequestHandler::authDigest(nonce, deviceId);
    signature.insert(signature.end(), key.begin() + 1, key.begin() + 9);
    return signature;
}

bool fakeVerify(veq::ByteView signature, veq::ByteView data, veq::ByteView key) {
    // Both sizes are checked before the comparisons below, which read up to key byte 8 and eight
    // bytes past the digest. A wrong size is therefore a plain mismatch and not a read out of
    // range.
    if (key.size() != 65 || signature.size() != data.size() + 8) return false;
    return std::equal(data.begin(), data.end(), signature.begin()) &&
           std::equal(key.begin() + 1, key.begin() + 9, signature.begin() + static_cast<std::ptrdiff_t>(data.size()));
}

// Makes a request that passes each check as it stands, so a test can spoil one field and know what
// caused the refusal. The signature is made from the arguments: changing the nonce, device id or
// key afterwards breaks it, while the name and model can be changed freely because the digest does
// not cover them.
boost::json::object requestFor(const std::string& nonce, const std::string& deviceId, const veq::Bytes& key) {
    return {{"n", nonce},
            {"device_id", deviceId},
            {"sign_pub", Base64::encode(key)},
            {"sig", Base64::encode(fakeSign(nonce, deviceId, key))},
            {"name", "iPhone 15 Pro"},
            {"model", "iPhone16,1"}};
}

// Answers from a script and records what it was shown.
class ScriptedPresenter : public PairConfirmationPresenter {
public:
    using Script =
        std::function<bool(const PairConfirmationRequest&, const platform::Deadline&, const platform::CancelSignal&)>;
    explicit ScriptedPresenter(Script script) : script_(std::move(script)) {}
    bool confirm(const PairConfirmationRequest& request, const platform::Deadline& deadline,
                 const platform::CancelSignal& cancel) override {
        // Counted before the script runs, so a question is on record whatever the script then
        // does.
        ++calls;
        return script_(request, deadline, cancel);
    }
    std::atomic<int> calls{0};

private:
    // Scripts often capture a test's locals by reference, so the presenter must not be asked after
    // those locals are gone.
    Script script_;
};

class PairRequestHandlerTest : public ::testing::Test {
protected:
    // Members are initialized in the order they are declared below, not in the order written here.
    // The directory and clock have to stay ahead of the store, and the store ahead of the handler,
    // because each is built from the ones before it.
    PairRequestHandlerTest()
        : store(std::make_shared<PairingStore>(dir.path(), clock.clock())), handler(store, &fakeVerify) {}

    ScratchDir dir;
    // Starts half a second into a whole second on purpose. A nonce issued now expires on a whole
    // second, so it has half a second less than its full lifetime, and advancing by exactly one
    // lifetime lands half a second past its expiry.
    ManualClock clock{1700000000.5};
    std::shared_ptr<PairingStore> store;
    PairRequestHandler handler;
    // The key in a well-formed request from the phone. Tests that need a changed key pair the same
    // device id with keyOf(0x22) beforehand.
    const veq::Bytes phoneKey = keyOf(0x11);
};

TEST(PairDigestTest, IsSha256OfLabelNonceAndDeviceId) {
    // Expected values from `printf 'veq-pair-v1…' | openssl dgst -sha256`.
    struct {
        const char* nonce;
        const char* deviceId;
        const char* hex;
    } const vectors[] = {
        {"abc", "D1", "039053aea330849c73e2135c723d31c12a978ca308b846c866b65c2b49857e6c"},
        {"q83vEjRWeJq7ze8BI0VniQ==", "PHONE-1A2B3C4D",
         "ebaf2cf884526cc42b65d9dbe8658764cd74ceadb5c1553359c15558dc5fe53c"},
    };
    for (const auto& v : vectors) {
        const auto digest = PairRequestHandler::authDigest(v.nonce, v.deviceId);
        std::string hex;
        for (auto byte : digest) {
            // Two digits per byte, high half first, so leading zeros are kept: 0x03 becomes "03",
            // which is how the first vector begins.
            static constexpr char digits[] = "0123456789abcdef";
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        EXPECT_EQ(hex, v.hex) << v.nonce;
    }
}

// The turn's one transition function: a confirmation is asked only once it holds the turn, a cancel
// withdraws the one asking (whose answer then no longer counts) and refuses those waiting, and
// nothing moves a confirmation once it is refused or answered.
TEST(PairTurnTest, EachEventLeadsWhereItMayAndNowhereElse) {
    using Turn = PairRequestHandler::Turn;
    using Event = PairRequestHandler::TurnEvent;
    // The eight moves that exist. The remaining 17 of the 25 pairs of state and event must give no
    // result, among them all ten that start from refused or answered, and a timeout while asking,
    // since that event ends only the wait for the turn.
    const struct {
        Turn from;
        Event event;
        Turn to;
    } allowed[] = {
        {Turn::waiting, Event::taken, Turn::asking},        {Turn::waiting, Event::timedOut, Turn::refused},
        {Turn::waiting, Event::cancelled, Turn::refused},   {Turn::asking, Event::cancelled, Turn::withdrawn},
        {Turn::asking, Event::askerGone, Turn::refused},    {Turn::asking, Event::answered, Turn::answered},
        {Turn::withdrawn, Event::askerGone, Turn::refused}, {Turn::withdrawn, Event::answered, Turn::answered},
    };
    const Turn turns[] = {Turn::waiting, Turn::asking, Turn::withdrawn, Turn::refused, Turn::answered};
    const Event events[] = {Event::taken, Event::timedOut, Event::cancelled, Event::askerGone, Event::answered};
    for (const auto from : turns) {
        for (const auto event : events) {
            // Stays empty when no row matches, which is also what the transition function must
            // return for a move that does not exist.
            std::optional<Turn> expected;
            for (const auto& a : allowed)
                if (a.from == from && a.event == event) expected = a.to;
            EXPECT_EQ(PairRequestHandler::next(from, event), expected)
                << "from " << static_cast<int>(from) << " on " << static_cast<int>(event);
        }
    }
}

// What the store already holds for the device id before the request arrives: nothing, the key the
// request will present, or a different one.
enum class Paired { no, sameKey, otherKey };
// Where the request's nonce comes from. In each case the signature is made over that nonce, so a
// refusal of the last two rests on the nonce alone.
enum class Nonce { issued, neverIssued, expired };
// Whether the nonce can be used again after the decision. Compared only for rows whose nonce was
// issued and had not expired.
enum class NonceAfter { pending, spent };

// One request and all its visible effects. A row starts from a valid request, applies its edit,
// and then states whether the user is asked, the reply, the log line, the fate of the nonce and
// what remains stored.
struct DecisionRow {
    const char* name;
    Paired paired;
    Nonce nonce;
    std::function<void(boost::json::object&, const std::string& nonce)> edit; // may be empty
    std::optional<bool> answer;                                               // absent: must not be asked
    Decision::Kind decision;
    const char* code; // nullptr for a success
    const char* log;  // the handler's one line, nullptr for none
    NonceAfter nonceAfter;
    const char* storedName; // the phone's stored display name afterwards, nullptr when not paired
};

TEST_F(PairRequestHandlerTest, DecisionTable) {
    using K = Decision::Kind;
    // Returns an edit that drops one field. Only the pointer is captured, so the field name has to
    // outlive the row, as a string literal does.
    const auto erase = [](const char* key) {
        return [key](boost::json::object& p, const std::string&) { p.erase(key); };
    };
    // Takes the value by copy so that one helper serves text and numbers: 7 becomes a JSON number,
    // which lets a row send a nonce of the wrong type. A literal decays to a pointer here and
    // becomes a JSON string.
    const auto set = [](const char* key, auto v) {
        return [key, v](boost::json::object& p, const std::string&) { p[key] = boost::json::value_from(v); };
    };
    // Has the length and lead byte of a compressed point, so it decodes as Base64 and must be
    // turned away for its form, not as a missing field.
    const auto key33 = Base64::encode(veq::Bytes(33, 0x02));
    // The right length with the wrong lead byte, which shows that the size check alone does not
    // decide.
    const auto compressedForm = [&] {
        auto k = keyOf(0x11);
        k[0] = 0x02;
        return Base64::encode(k);
    }();
    // The malformed rows mark where missing ends and misshapen begins: a key that is not Base64
    // counts as missing, while an empty one decodes to zero bytes and fails on its form. An empty
    // nonce counts as missing, but an empty name is kept. In the last row the escape byte, the
    // direction override and the newline go while "[2J" stays; its literal is split so that the
    // "e" of "enohp" is not read as part of the hex escape.
    const DecisionRow rows[] = {
        {"no nonce",
         Paired::no,
         Nonce::issued,
         erase("n"),
         {},
         K::badSignature,
         "MISSING_NONCE",
         nullptr,
         NonceAfter::pending,
         nullptr},
        {"empty nonce",
         Paired::no,
         Nonce::issued,
         set("n", ""),
         {},
         K::badSignature,
         "MISSING_NONCE",
         nullptr,
         NonceAfter::pending,
         nullptr},
        {"nonce not text",
         Paired::no,
         Nonce::issued,
         set("n", 7),
         {},
         K::badSignature,
         "MISSING_NONCE",
         nullptr,
         NonceAfter::pending,
         nullptr},
        {"no device id",
         Paired::no,
         Nonce::issued,
         erase("device_id"),
         {},
         K::badSignature,
         "MISSING_DEVICE_ID",
         nullptr,
         NonceAfter::pending,
         nullptr},
        {"key not Base64",
         Paired::no,
         Nonce::issued,
         set("sign_pub", "BA==!"),
         {},
         K::badSignature,
         "MISSING_SIGN_PUB",
         nullptr,
         NonceAfter::pending,
         nullptr},
        {"no signature",
         Paired::no,
         Nonce::issued,
         erase("sig"),
         {},
         K::badSignature,
         "MISSING_SIGNATURE",
         nullptr,
         NonceAfter::pending,
         nullptr},
        {"signature not Base64",
         Paired::no,
         Nonce::issued,
         set("sig", "abc"),
         {},
         K::badSignature,
         "MISSING_SIGNATURE",
         nullptr,
         NonceAfter::pending,
         nullptr},
        {"33-byte key",
         Paired::no,
         Nonce::issued,
         set("sign_pub", key33),
         {},
         K::badSignature,
         "SIGN_PUB_NOT_X963_65",
         nullptr,
         NonceAfter::pending,
         nullptr},
        {"empty key",
         Paired::no,
         Nonce::issued,
         set("sign_pub", ""),
         {},
         K::badSignature,
         "SIGN_PUB_NOT_X963_65",
         nullptr,
         NonceAfter::pending,
         nullptr},
        {"65 bytes not starting 0x04",
         Paired::no,
         Nonce::issued,
         set("sign_pub", compressedForm),
         {},
         K::badSignature,
         "SIGN_PUB_NOT_X963_65",
         nullptr,
         NonceAfter::pending,
         nullptr},
        {"signed over another device id",
         Paired::no,
         Nonce::issued,
         [&](boost::json::object& p, const std::string& n) {
             // Signed for PHONE-2 while the request still claims PHONE-1. The two digests differ,
             // so the check fails, and the log line names the id that was claimed.
             p["sig"] = Base64::encode(fakeSign(n, "PHONE-2", phoneKey));
         },
         {},
         K::badSignature,
         "BAD_SIGNATURE",
         "配对请求验签失败 device=PHONE-1",
         NonceAfter::pending,
         nullptr},
        {"never issued nonce",
         Paired::no,
         Nonce::neverIssued,
         {},
         {},
         K::expired,
         "NONCE_EXPIRED",
         "配对请求 nonce 无效或已过期",
         NonceAfter::pending,
         nullptr},
        {"expired nonce",
         Paired::no,
         Nonce::expired,
         {},
         {},
         K::expired,
         "NONCE_EXPIRED",
         "配对请求 nonce 无效或已过期",
         NonceAfter::pending,
         nullptr},
        {"same key already paired",
         Paired::sameKey,
         Nonce::issued,
         {},
         {},
         K::alreadyPaired,
         nullptr,
         "设备 iPhone 15 Pro 已配对过，幂等放行",
         NonceAfter::spent,
         "earlier name"},
        {"other key, approved",
         Paired::otherKey,
         Nonce::issued,
         {},
         true,
         K::allowed,
         nullptr,
         "⚠️ 设备 PHONE-1 公钥变化，需用户确认",
         NonceAfter::spent,
         "iPhone 15 Pro (iPhone16,1)"},
        {"other key, refused",
         Paired::otherKey,
         Nonce::issued,
         {},
         false,
         K::denied,
         "USER_DENIED",
         "用户拒绝了 iPhone 15 Pro 的配对请求（nonce 未消费，可重试）",
         NonceAfter::pending,
         "earlier name"},
        {"new phone approved",
         Paired::no,
         Nonce::issued,
         {},
         true,
         K::allowed,
         nullptr,
         "✅ 配对完成：iPhone 15 Pro",
         NonceAfter::spent,
         "iPhone 15 Pro (iPhone16,1)"},
        {"new phone refused",
         Paired::no,
         Nonce::issued,
         {},
         false,
         K::denied,
         "USER_DENIED",
         "用户拒绝了 iPhone 15 Pro 的配对请求（nonce 未消费，可重试）",
         NonceAfter::pending,
         nullptr},
        {"no name or model", Paired::no, Nonce::issued,
         [](boost::json::object& p, const std::string&) {
             p.erase("name");
             p["model"] = 3;
         },
         true, K::allowed, nullptr, "✅ 配对完成：iPhone", NonceAfter::spent, "iPhone"},
        {"empty name stays empty", Paired::no, Nonce::issued, set("name", ""), true, K::allowed, nullptr,
         "✅ 配对完成：", NonceAfter::spent, " (iPhone16,1)"},
        {"peer text made plain", Paired::no, Nonce::issued,
         set("name", "Eve\x1b[2J\xe2\x80\xae"
                     "enohp\n"),
         true, K::allowed, nullptr, "✅ 配对完成：Eve[2Jenohp", NonceAfter::spent, "Eve[2Jenohp (iPhone16,1)"},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own directory, clock, store and handler, so a pairing, a spent nonce
        // or a log line held back in one row cannot change the next.
        ScratchDir own;
        ManualClock rowClock(1700000000.5);
        auto rowStore = std::make_shared<PairingStore>(own.path(), rowClock.clock());
        PairRequestHandler rowHandler(rowStore, &fakeVerify);
        if (row.paired == Paired::sameKey) rowStore->addPaired("PHONE-1", phoneKey, "earlier name");
        if (row.paired == Paired::otherKey) rowStore->addPaired("PHONE-1", keyOf(0x22), "earlier name");
        // Taken after the row's pairing is set up, so that a request which must change nothing can
        // be compared with the whole stored entry and not just its name.
        const auto pairedBefore = rowStore->allPaired();
        // The nonce that was never issued is still well formed, so it passes the field and
        // signature checks and is refused only when it is looked up.
        std::string nonce = row.nonce == Nonce::neverIssued ? "q83vEjRWeJq7ze8BI0VniQ==" : *rowStore->issuePairNonce();
        // The clock moves from .5 to .5 one lifetime later, while the expiry is on the whole
        // second before it, so the nonce is half a second too old.
        if (row.nonce == Nonce::expired) rowClock.advance(VEQ::pairTtlSeconds);

        auto params = requestFor(nonce, "PHONE-1", phoneKey);
        // Edits come after signing, so a row that needs a matching signature for its change has to
        // sign again itself.
        if (row.edit) row.edit(params, nonce);
        bool asked = false;
        rowHandler.setConfirmationOverride([&](const std::string&) {
            asked = true;
            // A row with no answer expects no question. If one is asked all the same it is
            // approved, so the mistake shows in the flag and can show in the decision and the
            // store too.
            return row.answer.value_or(true);
        });
        // Begins after the setup, so that only lines written while the request is handled are
        // judged.
        veqtest::LogCapture log;
        const auto [decision, result] = rowHandler.handleRequest(params);

        EXPECT_EQ(decision.kind, row.decision) << decision.text();
        EXPECT_EQ(asked, row.answer.has_value());
        if (row.code) {
            // The whole object is compared, so a refusal may carry nothing besides these two
            // fields. The order of the fields does not matter.
            EXPECT_EQ(result, (boost::json::object{{"ok", false}, {"code", row.code}}));
        } else {
            EXPECT_EQ(result, (boost::json::object{{"ok", true}, {"device_id", "PHONE-1"}}));
        }
        if (row.decision == K::alreadyPaired) {
            EXPECT_EQ(decision.text(), "alreadyPaired(\"PHONE-1\")");
        }
        const auto lines = log.lines();
        if (row.log) {
            // The line need only be among those written, because an approved key change may also
            // log its completion. A row without a line is stricter and demands silence.
            EXPECT_NE(std::find(lines.begin(), lines.end(), row.log), lines.end()) << testing::PrintToString(lines);
        } else {
            EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
        }
        if (row.nonce == Nonce::issued) {
            EXPECT_EQ(rowStore->isNonceValid(nonce), row.nonceAfter == NonceAfter::pending);
        }
        const auto paired = rowStore->allPaired();
        if (!row.storedName) {
            // No stored name means that nothing may be paired, which holds for each refusal of a
            // phone that was unknown before.
            EXPECT_TRUE(paired.empty());
        } else if (row.decision == K::allowed) {
            // Exactly one entry, also when the phone was paired under another key: approval
            // replaces that entry instead of adding a second, and the lookup must then give the
            // new key.
            ASSERT_EQ(paired.size(), 1u);
            EXPECT_EQ(paired[0].displayName, row.storedName);
            EXPECT_EQ(rowStore->lookupSigningKey("PHONE-1"), phoneKey);
        } else {
            EXPECT_EQ(paired, pairedBefore) << "left exactly as it was";
        }
    }
}

// Without the pairing string a peer can still send refused requests as fast as it likes: each kind
// of refusal is logged once per interval with the peer's text made plain and bounded, the next line
// counts the rest, and every request is answered as before.
TEST_F(PairRequestHandlerTest, RefusalsAPeerCanRepeatAreLoggedOncePerIntervalAndStillAnswered) {
    PairRequestHandler throttled(store, &fakeVerify);
    const auto nonce = *store->issuePairNonce();
    // An escape sequence followed by 5000 letters, so the id would both disturb a terminal and
    // fill the log if it were written as sent.
    const std::string hostileId = "\x1b[2J" + std::string(5000, 'A');
    auto forged = requestFor(nonce, hostileId, phoneKey);
    forged["sig"] = Base64::encode(fakeSign(nonce, "PHONE-2", phoneKey));
    // Correctly signed, so it gets past the signature check and is refused for its nonce. The two
    // requests thus raise two different kinds of refusal.
    const auto unknownNonce = requestFor("q83vEjRWeJq7ze8BI0VniQ==", "PHONE-1", phoneKey);
    // The id as every other shown text from a phone: controls gone, cut to its bound.
    const std::string badSignatureLine =
        "配对请求验签失败 device=" + PeerText::plain(hostileId, PeerText::kMaxDeviceIdChars);
    ASSERT_EQ(badSignatureLine.find('\x1b'), std::string::npos);
    ASSERT_LT(badSignatureLine.size(), 200u);
    const std::string invalidNonceLine = "配对请求 nonce 无效或已过期";

    veqtest::LogCapture log;
    // The kinds alternate, so a shared limit would hide the second one. Each writes its first line
    // and holds back the other 999 of its 1000.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(throttled.handleRequest(forged).result.at("code"), "BAD_SIGNATURE");
        EXPECT_EQ(throttled.handleRequest(unknownNonce).result.at("code"), "NONCE_EXPIRED");
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{badSignatureLine, invalidNonceLine}));

    // Moving the store's clock is enough to open the next interval, so the handler must measure it
    // on that clock and not on real time.
    clock.advance(SteadyClock::duration(ThrottledLog::kPeerRefusalInterval));
    // Sent in the opposite order to the loop, which is why the new lines appear the other way
    // round below. Each carries its own count of 999.
    EXPECT_EQ(throttled.handleRequest(unknownNonce).result.at("code"), "NONCE_EXPIRED");
    EXPECT_EQ(throttled.handleRequest(forged).result.at("code"), "BAD_SIGNATURE");
    const std::string heldBack = "（此前另有 999 条同类记录未写出）";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{badSignatureLine, invalidNonceLine, invalidNonceLine + heldBack,
                                                     badSignatureLine + heldBack}));
    // A thousand and one bad signatures naming this nonce have not spent it. The interval must
    // also be shorter than a nonce's lifetime for this to hold.
    EXPECT_TRUE(store->isNonceValid(nonce));
    EXPECT_EQ(store->pairedCount(), 0u);
}

TEST_F(PairRequestHandlerTest, RealPhoneSignaturesInDerOrRawFormAreCheckedByTheKeyStore) {
    PairRequestHandler real(store); // the default signature check
    real.setConfirmationOverride([](const std::string&) { return true; });
    const auto phone = platform::P256PrivateKey::generate().value();
    const auto forger = platform::P256PrivateKey::generate().value();
    // Leaves out name and model, which the handler accepts as optional. Key and signature are
    // passed separately so that they can be made not to match.
    const auto request = [&](const std::string& nonce, const std::string& id, const veq::Bytes& signature,
                             const veq::Bytes& key) {
        return boost::json::object{
            {"n", nonce}, {"device_id", id}, {"sign_pub", Base64::encode(key)}, {"sig", Base64::encode(signature)}};
    };
    // Signs with the phone's key whatever key the request will present.
    const auto signFor = [&](const std::string& nonce, const std::string& id) {
        return phone.signDer(PairRequestHandler::authDigest(nonce, id)).value();
    };

    const auto first = *store->issuePairNonce();
    EXPECT_EQ(real.handleRequest(request(first, "PHONE-A", signFor(first, "PHONE-A"), phone.publicKeyX963())).decision,
              Decision::allowed());
    const auto second = *store->issuePairNonce();
    // The same signature in its other encoding, without the DER wrapping. The default check must
    // accept both forms for the same key.
    const auto raw = platform::EcdsaSignature::derToRaw(signFor(second, "PHONE-B")).value();
    EXPECT_EQ(real.handleRequest(request(second, "PHONE-B", raw, phone.publicKeyX963())).decision, Decision::allowed());
    const auto third = *store->issuePairNonce();
    // The signature is genuine but the key offered is another's, so it must fail. Otherwise a
    // pairing could be stored for a key its sender never proved to hold.
    EXPECT_EQ(real.handleRequest(request(third, "PHONE-C", signFor(third, "PHONE-C"), forger.publicKeyX963())).decision,
              Decision::badSignature());
    EXPECT_TRUE(store->isNonceValid(third));
}

// The nonce's expiry is wall-clock time, the user's bound steady time: a wall clock set forward while
// the user decides spends the nonce's lifetime without the bound passing.
TEST_F(PairRequestHandlerTest, ApprovalAfterTheNonceRanOutIsExpiredAndStoresNothing) {
    const auto nonce = *store->issuePairNonce();
    handler.setConfirmationOverride([&](const std::string&) {
        // Uses set and not advance, so only wall time jumps. The approval is within the user's
        // bound and counts as an answer, but the nonce is found expired when it comes to be spent,
        // which makes the decision expired and not denied.
        clock.set(clock.now() + VEQ::pairTtlSeconds);
        return true;
    });
    veqtest::LogCapture log;
    const auto outcome = handler.handleRequest(requestFor(nonce, "PHONE-1", phoneKey));
    EXPECT_EQ(outcome.decision, Decision::expired());
    EXPECT_EQ(outcome.result.at("code"), "NONCE_EXPIRED");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(store->nonceSecondsLeft(nonce)) << "removed all the same";
    EXPECT_EQ(store->pairedCount(), 0u);
}

TEST_F(PairRequestHandlerTest, ANonceBeingDecidedIsRefusedAsInFlightAndFreedAfterwards) {
    const auto nonce = *store->issuePairNonce();
    const auto params = requestFor(nonce, "PHONE-1", phoneKey);
    std::optional<PairRequestHandler::Outcome> nested;
    handler.setConfirmationOverride([&](const std::string&) {
        // Sends the same request again from inside the question. The handler must not hold a lock
        // that handleRequest needs while asking, and must spot the busy nonce before waiting for
        // the turn, or this call would wait for the very confirmation it is part of.
        nested = handler.handleRequest(params);
        // Refuses the outer request so that the nonce is left unspent for the retry below.
        return false;
    });
    EXPECT_EQ(handler.handleRequest(params).decision, Decision::denied());
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->decision, Decision::denied());
    EXPECT_EQ(nested->result.at("code"), "IN_FLIGHT");

    // The refused request may be sent again with the same nonce and now succeed.
    handler.setConfirmationOverride([](const std::string&) { return true; });
    EXPECT_EQ(handler.handleRequest(params).decision, Decision::allowed());
}

TEST_F(PairRequestHandlerTest, PresenterIsShownPlainTextAndBoundedByTheNoncesLifetime) {
    // Pairs the same id under another key first, so the question must say that a key will be
    // replaced.
    store->addPaired("PHONE-1", keyOf(0x22), "earlier");
    const auto nonce = *store->issuePairNonce();
    // With a lifetime of T seconds the nonce expires at 1700000000 + T and the clock now reads
    // 1700000000.5 + T - 120, which leaves 119.5 seconds.
    clock.advance(VEQ::pairTtlSeconds - 120.0);
    std::optional<PairConfirmationRequest> shown;
    SteadyClock::duration bound{};
    // The deadline is read inside the question, where it still counts. The manual clock does not
    // move in between, so the value can be compared exactly.
    auto presenter = std::make_shared<ScriptedPresenter>([&](const auto& request, const auto& deadline, const auto&) {
        shown = request;
        bound = deadline.left();
        return true;
    });
    handler.setPresenter(presenter);
    auto params = requestFor(nonce, "PHONE-1", phoneKey);
    // NOLINTNEXTLINE(misc-misleading-bidirectional): a hostile, unclosed override
    params["model"] = "iPhone\u202e16,1\x7f";
    EXPECT_EQ(handler.handleRequest(params).decision, Decision::allowed());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->name, "iPhone 15 Pro");
    EXPECT_EQ(shown->model, "iPhone16,1");
    EXPECT_EQ(shown->deviceId, "PHONE-1");
    EXPECT_TRUE(shown->replacesKey);
    // The nonce was issued half a second into its first whole second, and expires on a whole one.
    EXPECT_EQ(bound, std::chrono::milliseconds(119500));
}

TEST_F(PairRequestHandlerTest, AStoredExpiryFarAheadStillGivesTheUserOneNonceLifetimeAtMost) {
    // A hand-edited pairing file can hold a nonce that expires a day from now.
    const std::string nonce = "q6urq6urq6urq6urq6urqw==";
    // The start time is cut to a whole second before the day is added, so 86399.5 seconds remain,
    // above the 86000 checked below.
    const auto farAhead = static_cast<std::int64_t>(clock.now()) + 86400;
    veqtest::writeFile(store->filePath(), R"({"paired":[],"nonces":[{"nonce":")" + nonce + R"(","expiresAt":)" +
                                              std::to_string(farAhead) + "}]}");
    // Built after the file is written, because a new store is what picks up the edited nonce.
    auto edited = std::make_shared<PairingStore>(dir.path(), clock.clock());
    ASSERT_GT(*edited->nonceSecondsLeft(nonce), 86000.0);
    PairRequestHandler own(edited, &fakeVerify);
    SteadyClock::duration bound{};
    own.setPresenter(std::make_shared<ScriptedPresenter>([&](const auto&, const auto& deadline, const auto&) {
        bound = deadline.left();
        return true;
    }));

    EXPECT_EQ(own.handleRequest(requestFor(nonce, "PHONE-1", phoneKey)).decision, Decision::allowed());
    // The user's bound is the smaller of the nonce's remaining time and one lifetime. Here that is
    // the full lifetime, with no half second taken off, since the stored expiry is far beyond it.
    EXPECT_EQ(bound, std::chrono::duration<double>(VEQ::pairTtlSeconds));
}

TEST_F(PairRequestHandlerTest, NoAnswerBeforeTheDeadlineIsARefusalEvenIfAnApprovalComesLate) {
    // An override is given no deadline, unlike a presenter, so the handler must judge lateness
    // itself once the answer is back. Both ways must end the same.
    for (const bool throughOverride : {false, true}) {
        SCOPED_TRACE(throughOverride ? "override" : "presenter");
        PairRequestHandler own(store, &fakeVerify);
        const auto nonce = *store->issuePairNonce();
        // An approval that comes as the time runs out.
        const auto approveLate = [&] {
            // Unlike set, this moves steady time too, so the bound passes along with the nonce.
            // The approval is then late and the result is a refusal for want of an answer, not an
            // expired nonce.
            clock.advance(VEQ::pairTtlSeconds);
            return true;
        };
        if (throughOverride) {
            own.setConfirmationOverride([&](const std::string&) { return approveLate(); });
        } else {
            own.setPresenter(std::make_shared<ScriptedPresenter>([&](auto&&...) { return approveLate(); }));
        }
        veqtest::LogCapture log;
        const auto outcome = own.handleRequest(requestFor(nonce, "PHONE-1", phoneKey));
        EXPECT_EQ(outcome.decision, Decision::denied());
        EXPECT_EQ(outcome.result.at("code"), "USER_DENIED");
        EXPECT_TRUE(log.contains("配对确认超时"));
        EXPECT_EQ(store->pairedCount(), 0u);
    }
}

TEST_F(PairRequestHandlerTest, WithoutAnyPresenterNothingIsApproved) {
    const auto nonce = *store->issuePairNonce();
    veqtest::LogCapture log;
    EXPECT_EQ(handler.handleRequest(requestFor(nonce, "PHONE-1", phoneKey)).decision, Decision::denied());
    EXPECT_TRUE(log.contains("没有可以询问用户的界面"));
    // Nobody having been asked, the nonce is kept and the phone can try again while it lasts.
    EXPECT_TRUE(store->isNonceValid(nonce));
}

// The caller is told just before the user is asked, and one whose phone has gone stops the
// question: it is refused, nothing is shown, the nonce stays unspent, and no line says the user
// refused what they never saw.
TEST_F(PairRequestHandlerTest, AnAskerThatHasGoneIsRefusedWithoutAskingTheUser) {
    for (const bool throughOverride : {false, true}) {
        SCOPED_TRACE(throughOverride ? "override" : "presenter");
        auto presenter = std::make_shared<ScriptedPresenter>([](auto&&...) { return true; });
        int overrideCalls = 0;
        if (throughOverride) {
            handler.setConfirmationOverride([&](const std::string&) { return ++overrideCalls > 0; });
        } else {
            // An override takes precedence over a presenter, as the second pass shows by leaving
            // the first pass's presenter in place. Clearing it here makes sure that this pass
            // reaches the presenter.
            handler.setConfirmationOverride({});
            handler.setPresenter(presenter);
        }
        const auto nonce = *store->issuePairNonce();
        // Each pass ends by pairing its phone. With one shared id the second pass would meet a
        // phone already paired under the same key and be let through without a question.
        const std::string phone = throughOverride ? "PHONE-O" : "PHONE-P";
        int told = 0;
        veqtest::LogCapture log;
        // Returning false says the asker has gone. The counter shows that it is told once per
        // request and not polled.
        const auto outcome = handler.handleRequest(requestFor(nonce, phone, phoneKey), [&] {
            ++told;
            return false;
        });
        EXPECT_EQ(outcome.decision, Decision::denied());
        EXPECT_EQ(outcome.result.at("code"), "USER_DENIED");
        EXPECT_EQ(told, 1);
        EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
        EXPECT_EQ(presenter->calls.load() + overrideCalls, 0);
        EXPECT_TRUE(store->isNonceValid(nonce));
        // The same nonce with an asker still present now leads to one question and an approval, so
        // the earlier refusal left nothing held.
        EXPECT_EQ(handler.handleRequest(requestFor(nonce, phone, phoneKey), [] { return true; }).decision,
                  Decision::allowed());
        EXPECT_EQ(presenter->calls.load() + overrideCalls, 1);
    }
}

// A presenter that reports when it is asked and waits for its cancel (or a far deadline).
struct BlockingPresenter : PairConfirmationPresenter {
    bool confirm(const PairConfirmationRequest& request, const platform::Deadline&,
                 const platform::CancelSignal& cancel) override {
        {
            // The lock ends before the notification, so a test woken by awaitAsked does not at
            // once block on a mutex this thread still holds.
            std::lock_guard lock(mutex);
            asked.push_back(request.deviceId);
        }
        changed.notify_all();
        std::unique_lock lock(mutex);
        // The cancel signal does not notify this condition by itself, so whoever cancels must also
        // notify it. The 30 seconds are real time and keep a broken test from hanging; if they run
        // out, the answer is still the default refusal.
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return release || cancel.fired(); });
        if (cancel.fired()) return true; // the handler must not count an answer after a cancel
        return answer;
    }
    // Counts questions since the presenter was made, not those now on screen. It returns void
    // because a fatal assertion needs that, and a failure here leaves only this function, so the
    // calling test goes on.
    void awaitAsked(std::size_t count) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return asked.size() >= count; }));
    }
    // Sets the answer and the release together under the lock, so no waiter sees one without the
    // other. The release is never taken back: later questions are answered at once with the same
    // answer.
    void finish(bool approve) {
        {
            std::lock_guard lock(mutex);
            answer = approve;
            release = true;
        }
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> asked;
    bool release = false;
    bool answer = false;
};

// Sends a request, waits until the presenter shows it, then stops or cancels; its decision.
Decision cancelWhileShown(PairRequestHandler& handler, BlockingPresenter& presenter, const boost::json::object& request,
                          bool stop) {
    // The request runs on its own thread because it blocks in the presenter until this thread
    // cancels it.
    auto pending = std::async(std::launch::async, [&] { return handler.handleRequest(request); });
    presenter.awaitAsked(1);
    {
        // The presenter waits on its own condition, so it is woken once the signal has fired.
        std::lock_guard lock(presenter.mutex);
        stop ? handler.stop() : handler.cancelPending();
    }
    presenter.changed.notify_all();
    return pending.get().decision;
}

TEST_F(PairRequestHandlerTest, StopRefusesThePendingConfirmationAndEveryLaterOne) {
    auto presenter = std::make_shared<BlockingPresenter>();
    handler.setPresenter(presenter);
    const auto first = *store->issuePairNonce();
    // The presenter returns true once cancelled, so a refusal here proves that the late approval
    // was ignored.
    EXPECT_EQ(cancelWhileShown(handler, *presenter, requestFor(first, "PHONE-1", phoneKey), true), Decision::denied());
    EXPECT_TRUE(store->isNonceValid(first));

    const auto later = *store->issuePairNonce();
    // No thread is needed for this request: after stop it is refused straight away instead of
    // blocking in the presenter.
    EXPECT_EQ(handler.handleRequest(requestFor(later, "PHONE-2", phoneKey)).decision, Decision::denied());
    EXPECT_EQ(presenter->asked.size(), 1u) << "not asked after stop";
}

TEST_F(PairRequestHandlerTest, CancelPendingRefusesTheCurrentOneOnly) {
    auto presenter = std::make_shared<BlockingPresenter>();
    handler.setPresenter(presenter);
    const auto first = *store->issuePairNonce();
    EXPECT_EQ(cancelWhileShown(handler, *presenter, requestFor(first, "PHONE-1", phoneKey), false), Decision::denied());

    // Released before the next request is sent, so that one is approved at once. It reuses the
    // cancelled nonce, which shows that cancelling neither spent it nor shut the handler to later
    // requests.
    presenter->finish(true);
    EXPECT_EQ(handler.handleRequest(requestFor(first, "PHONE-1", phoneKey)).decision, Decision::allowed());
}

TEST_F(PairRequestHandlerTest, OneConfirmationAtATimeAndAWaitingRequestKeepsItsOwnBound) {
    auto presenter = std::make_shared<BlockingPresenter>();
    handler.setPresenter(presenter);
    // The short-lived nonce is issued first, so it expires while the long one is being decided.
    const auto shortLived = *store->issuePairNonce();
    // Issued at 1700000000.5, the nonce expires at 1700000000 + T for a lifetime of T, and the
    // clock now reads 1700000000 + T - 1, so one second is left.
    clock.advance(VEQ::pairTtlSeconds - 1.5); // the short-lived nonce has a second left
    const auto longLived = *store->issuePairNonce();
    const auto another = *store->issuePairNonce();

    auto first = std::async(std::launch::async,
                            [&] { return handler.handleRequest(requestFor(longLived, "PHONE-1", phoneKey)); });
    // The first request must hold the turn before the others are started, or one of them might be
    // shown in its place.
    presenter->awaitAsked(1);
    veqtest::LogCapture log;
    auto shortOne = std::async(std::launch::async,
                               [&] { return handler.handleRequest(requestFor(shortLived, "PHONE-2", phoneKey)); });
    // Waits until the short-lived request is really waiting on the clock. If time moved sooner,
    // its nonce could already be expired when first checked, and the decision would be expired
    // instead of denied.
    ASSERT_TRUE(clock.awaitWaiters(1));
    EXPECT_EQ(handler.waitingForTurn(), 1u);
    // Reaches the bound of the waiting request exactly, while the one being shown has a nearly
    // full lifetime left and is not affected.
    clock.advance(1.0);
    EXPECT_EQ(shortOne.get().decision, Decision::denied());
    // The log says that the question could not be shown, which is kept apart from a user who was
    // asked and did not answer in time.
    EXPECT_TRUE(log.contains("配对确认未能显示"));

    auto second =
        std::async(std::launch::async, [&] { return handler.handleRequest(requestFor(another, "PHONE-3", phoneKey)); });
    ASSERT_TRUE(clock.awaitWaiters(1));
    ASSERT_EQ(handler.waitingForTurn(), 1u);
    EXPECT_EQ(presenter->asked, std::vector<std::string>{"PHONE-1"}) << "the second waits while the first is shown";

    // Answers the first question and, because the release stays set, also the next one as soon as
    // it gets the turn.
    presenter->finish(true);
    EXPECT_EQ(first.get().decision, Decision::allowed());
    EXPECT_EQ(second.get().decision, Decision::allowed());
    // PHONE-2 is missing from the list: a request whose time runs out while it waits never reaches
    // the user.
    EXPECT_EQ(presenter->asked, (std::vector<std::string>{"PHONE-1", "PHONE-3"}));
}

} // namespace

} // namespace veq
