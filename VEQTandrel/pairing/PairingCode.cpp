/*
 * Turns the pairing data into a URL and reads it back. Writing Base64-encodes the binary fields
 * and then percent-encodes each value; parsing runs the other way, first checking the whole text's
 * characters, then peeling off scheme, fragment, authority and query before decoding the items.
 * Any malformed step gives an absent result instead of a partly filled code. Expiry is a separate
 * question that the caller has to ask after parsing.
 */
#include "VEQTandrel/pairing/PairingCode.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/Utf8.h"
#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/platform/Clock.h"

#include <array>
#include <charconv>
#include <map>

namespace veq {

namespace {

bool isUnreservedOrSubDelim(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Characters a URL's query may hold as they are (RFC 3986).
bool allowedInQuery(char c) { return isUnreservedOrSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?'; }

std::string encodeQueryValue(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        // "&" is legal in a query but would end the item, so it becomes "%26". "=" and "+" stay,
        // which suits the parser: it splits at the first "=" and does not turn "+" into a space.
        if (allowedInQuery(c) && c != '&') {
            out.push_back(c);
        } else {
            // Where char is signed, bytes from 0x80 up are negative and would index outside the
            // table without this cast.
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Absent when an escape is malformed or the result is not UTF-8. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two more characters must follow: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
        // passes and gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked on the finished text, since one character may be spread over several escapes, such
    // as "%C3%A9".
    if (!veq::isValidUtf8(out)) return std::nullopt;
    return out;
}

// A URL may hold only these characters, and "%" only as the start of an escape.
bool validUrlText(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
        } else if (!allowedInQuery(c) && c != '#' && c != '[' && c != ']') {
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> parseExpiry(std::string_view text) {
    // At most one sign; from_chars itself takes only "-".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // With the plus removed, "+-5" would otherwise be read as -5; "+5" goes on as "5".
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    const auto digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone do not guarantee a fit: 9223372036854775808 is one past the largest value, and
    // from_chars reports it as out of range.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::string PairingCode::toURLString() const {
    std::string url = std::string(VEQ::pairScheme) + "://" + std::string(VEQ::pairHost) + "?";
    url += "d=" + encodeQueryValue(deviceId);
    url += "&ek=" + encodeQueryValue(Base64::encode(ecdhPublicKey));
    url += "&sk=" + encodeQueryValue(Base64::encode(signingPublicKey));
    url += "&n=" + encodeQueryValue(Base64::encode(nonce));
    url += "&t=" + std::to_string(expiresAt);
    return url;
}

// The order of the cuts matters: the fragment goes before the authority and query are searched, so
// a "?" after "#" is not taken for the start of the query.
std::optional<PairingCode> PairingCode::parse(std::string_view text) {
    if (!validUrlText(text)) return std::nullopt;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(0, colon) != VEQ::pairScheme) return std::nullopt;
    auto rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    const auto fragment = rest.find('#');
    if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    const auto authorityEnd = rest.find_first_of("/?");
    // Userinfo and port are stripped before the host comparison, so "u@pair:80" compares as
    // "pair". A port must be digits but may be empty. Any path between host and "?" is ignored.
    auto authority = rest.substr(0, authorityEnd);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (const auto port = authority.find(':'); port != std::string_view::npos) {
        const auto digits = authority.substr(port + 1);
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        authority = authority.substr(0, port);
    }
    if (authority != VEQ::pairHost) return std::nullopt;
    const auto question = rest.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    auto query = rest.substr(question + 1);

    std::map<std::string, std::string, std::less<>> items;
    // Runs once even for an empty query, whose single nameless item is harmless. When no "&" is
    // left, substr takes the whole remainder and the loop ends after it.
    while (true) {
        const auto amp = query.find('&');
        const auto item = query.substr(0, amp);
        const auto equals = item.find('=');
        // Names are decoded too, so "%64=x" sets d. The split comes before decoding, which keeps
        // an escaped "&" or "=" inside its name or value.
        auto name = percentDecode(item.substr(0, equals));
        if (!name) return std::nullopt;
        if (equals == std::string_view::npos) {
            // For "d=1&d" the second item removes d, and the parse then fails for lack of it.
            items.erase(*name);
        } else {
            auto value = percentDecode(item.substr(equals + 1));
            if (!value) return std::nullopt;
            items.insert_or_assign(std::move(*name), std::move(*value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }

    // Returns pointers into items, which stay valid because the map is not changed after this
    // point.
    const auto member = [&](std::string_view name) -> const std::string* {
        auto found = items.find(name);
        return found == items.end() ? nullptr : &found->second;
    };
    const auto* d = member("d");
    const auto* ek = member("ek");
    const auto* sk = member("sk");
    const auto* n = member("n");
    const auto* t = member("t");
    if (!d || d->empty() || !ek || !sk || !n || !t) return std::nullopt;
    auto ecdh = Base64::decode(*ek);
    auto signing = Base64::decode(*sk);
    auto nonce = Base64::decode(*n);
    auto expiry = parseExpiry(*t);
    if (!ecdh || !signing || !nonce || !expiry) return std::nullopt;
    return PairingCode{*d, std::move(*ecdh), std::move(*signing), std::move(*nonce), *expiry};
}

bool PairingCode::isExpired() const { return isExpiredAt(platform::Clock().unixTime()); }

// The expiry second itself counts as expired: with expiresAt 100, whole second 99 gives false and
// 100 gives true.
bool PairingCode::isExpiredAt(double unixNow) const { return UnixTime::wholeSeconds(unixNow) >= expiresAt; }

} // namespace veq
