#include "web/auth/web_auth.h"

#include "web/auth/mime_arg_table.h"
#include "web/http/http_response.h"
#include "web/http/web_request.h"

#include "foundation/os/ks_os.h"
#include "foundation/stream/checksum.h"
#include "foundation/stream/text_encoding.h"
#include "foundation/users/access_list.h"
#include "foundation/users/login_guard.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <strings.h>
#include <vector>

namespace {

std::string Md5Hex(const std::string& text) {
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, text.data(), static_cast<unsigned>(text.size()));
    uint8_t digest[16];
    Md5Final(digest, &context);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

uint32_t MonotonicSeconds() {
    return static_cast<uint32_t>(KSGetTicks() / 1000);
}

// A nonce carries its issue time and a salt, sealed with its realm under a secret drawn at the first
// challenge: "32 hex digits" = issue time (8) + salt (8) + the first 16 digits of MD5(secret, time,
// salt, realm). Any nonce this server issued is recognised without a record of it, so no number of
// challenges can push a pending one out. Only nonces that a valid answer has used are remembered,
// with the counts seen, so that a recorded answer cannot be sent again.
struct UsedNonce {
    std::string nonce;
    uint32_t issued;
    uint32_t highest; // the highest count seen
    uint64_t seen;    // bit i: the count highest - i was seen
};

struct NonceStore {
    std::string secret;
    uint32_t salt = 0;
    std::vector<UsedNonce> used;
    // When a record still in its lifetime had to go, unrecorded nonces issued up to then are
    // refused as stale: their use could no longer be told from a repeat.
    bool hasFloor = false;
    uint32_t floor = 0;
    uint32_t (*clock)() = MonotonicSeconds;
};

NonceStore& Nonces() {
    static NonceStore store;
    return store;
}

// Counts seen out of order are accepted within this window below the highest.
constexpr uint32_t kCountWindow = 64;

// Under KSLock.
const std::string& Secret(NonceStore& s) {
    if (s.secret.empty()) {
        std::random_device device;
        char text[40];
        std::snprintf(text, sizeof text, "%08x%08x%08x%08x", device(), device(), device(), device());
        s.secret = text;
        s.salt = device();
    }
    return s.secret;
}

std::string Seal(const std::string& secret, const std::string& stamp, const char* realm) {
    return Md5Hex(secret + ":" + stamp + ":" + (realm ? realm : "")).substr(0, 16);
}

std::string NewNonce(const char* realm) {
    KSLock();
    NonceStore& s = Nonces();
    const std::string& secret = Secret(s);
    char stamp[17];
    std::snprintf(stamp, sizeof stamp, "%08x%08x", s.clock(), ++s.salt);
    const std::string nonce = stamp + Seal(secret, stamp, realm);
    KSUnlock();
    return nonce;
}

// 1 valid, 0 not issued by this server for the realm, -1 expired (issued is set for 1 and -1).
int LookUpNonce(const char* nonce, const char* realm, uint32_t* issued) {
    if (std::strlen(nonce) != 32 || std::strspn(nonce, "0123456789abcdef") != 32)
        return 0;
    const std::string stamp(nonce, 16);
    char* end = nullptr;
    *issued = static_cast<uint32_t>(std::strtoul(stamp.substr(0, 8).c_str(), &end, 16));
    KSLock();
    NonceStore& s = Nonces();
    int result = 0;
    if (!s.secret.empty() && Seal(s.secret, stamp, realm) == nonce + 16)
        result = s.clock() - *issued < WEB_NONCE_LIFETIME_S ? 1 : -1;
    KSUnlock();
    return result;
}

// Records a use of a valid nonce with its count; false when the count was seen before (a repeat)
// or the nonce can no longer be told apart from a repeat.
bool UseNonce(const char* nonce, uint32_t issued, uint32_t count) {
    KSLock();
    NonceStore& s = Nonces();
    const uint32_t now = s.clock();
    bool fresh = false;
    auto it =
        std::find_if(s.used.begin(), s.used.end(), [&](const UsedNonce& u) { return u.nonce == nonce; });
    if (it == s.used.end()) {
        if (count == 0 || (s.hasFloor && issued <= s.floor)) {
            KSUnlock();
            return false;
        }
        std::erase_if(s.used, [&](const UsedNonce& u) { return now - u.issued >= WEB_NONCE_LIFETIME_S; });
        if (s.used.size() >= static_cast<size_t>(WEB_NONCE_COUNT)) {
            auto oldest =
                std::min_element(s.used.begin(), s.used.end(),
                                 [](const UsedNonce& a, const UsedNonce& b) { return a.issued < b.issued; });
            s.floor = s.hasFloor ? std::max(s.floor, oldest->issued) : oldest->issued;
            s.hasFloor = true;
            s.used.erase(oldest);
        }
        s.used.push_back(UsedNonce{nonce, issued, count, 1});
        fresh = true;
    } else if (count > it->highest) {
        const uint32_t shift = count - it->highest;
        it->seen = shift >= kCountWindow ? 1 : (it->seen << shift) | 1;
        it->highest = count;
        fresh = true;
    } else if (it->highest - count < kCountWindow) {
        const uint64_t bit = uint64_t(1) << (it->highest - count);
        fresh = (it->seen & bit) == 0;
        it->seen |= bit;
    }
    KSUnlock();
    return fresh;
}

const char* SkipScheme(const char* value, int length, int schemeLength, int* left) {
    int i = schemeLength;
    while (i < length && (value[i] == ' ' || value[i] == '\t'))
        ++i;
    *left = length - i;
    return value + i;
}

int CheckBasic(const char* rest, int length, uint32_t* rights, uint32_t source) {
    std::string text(rest, static_cast<size_t>(length));
    std::vector<uint8_t> decoded(static_cast<size_t>(length) + 1);
    int decodedLength = 0;
    if (Base64Decode(text.c_str(), decoded.data(), static_cast<unsigned>(length), &decodedLength) != 0)
        return 0;
    std::string pair(reinterpret_cast<const char*>(decoded.data()), static_cast<size_t>(decodedLength));
    size_t colon = pair.find(':');
    if (colon == std::string::npos)
        return 0;
    std::string name = pair.substr(0, colon);
    std::string password = pair.substr(colon + 1);
    uint32_t userRights = 0;
    if (GuardedPasswordCheck(source, nullptr, name.c_str(), password.c_str(), &userRights) != LOGIN_OK)
        return 0;
    *rights = userRights;
    return 1;
}

struct DigestProof {
    const char* user;
    const char* realm;
    const char* method;
    const char* uri;
    const char* nonce;
    const char* qop; // null: the answer without qop
    const char* nc;
    const char* cnonce;
    const char* response;
};

// The client's response against the one the stored password gives.
bool DigestMatches(const char* stored, const void* context) {
    const DigestProof& p = *static_cast<const DigestProof*>(context);
    const std::string ha1 = Md5Hex(std::string(p.user) + ":" + p.realm + ":" + stored);
    const std::string ha2 = Md5Hex(std::string(p.method) + ":" + p.uri);
    const std::string expected =
        p.qop ? Md5Hex(ha1 + ":" + p.nonce + ":" + p.nc + ":" + p.cnonce + ":" + p.qop + ":" + ha2)
              : Md5Hex(ha1 + ":" + p.nonce + ":" + ha2);
    return std::strlen(p.response) >= 32 && strncasecmp(p.response, expected.c_str(), 32) == 0;
}

int CheckDigest(const char* rest, int length, const char* method, const char* requestTarget, uint32_t* rights,
                bool* stale, uint32_t source) {
    CMIMEArgTable table;
    if (table.Parse(rest, length) != 0)
        return 0;
    const char* user = table.GetValue("username", true);
    const char* realm = table.GetValue("realm", true);
    const char* uri = table.GetValue("uri", true);
    const char* nonce = table.GetValue("nonce", true);
    const char* response = table.GetValue("response", true);
    if (!user || !realm || !uri || !nonce || !response)
        return 0;
    // The answer is bound to the target the client asked for, as sent.
    if (!requestTarget || std::strcmp(uri, requestTarget) != 0)
        return 0;
    DigestProof proof{user, realm, method ? method : "", uri, nonce, table.GetValue("qop", true),
                      table.GetValue("nc", true), table.GetValue("cnonce", true), response};
    if (proof.qop && (!proof.nc || !proof.cnonce))
        return 0;
    uint32_t userRights = 0;
    if (GuardedPasswordCheck(source, nullptr, user, DigestMatches, &proof, &userRights) != LOGIN_OK)
        return 0;
    // The password was right; the answer counts only for a nonce this server issued, with a count
    // not used before.
    uint32_t issued = 0;
    const int known = LookUpNonce(nonce, realm, &issued);
    // Without qop there is no count: such an answer holds once.
    const char* nc = proof.qop ? proof.nc : "00000001";
    char* ncEnd = nullptr;
    const unsigned long count = std::strtoul(nc, &ncEnd, 16);
    const bool countOk = *nc && !*ncEnd && std::strlen(nc) <= 8;
    if (known != 1 || !countOk || !UseNonce(nonce, issued, static_cast<uint32_t>(count))) {
        // An expired or used-up nonce with the right password: a fresh challenge lets the client
        // answer again without asking its user.
        if ((known < 0 || (known == 1 && countOk)) && stale)
            *stale = true;
        return 0;
    }
    *rights = userRights;
    return 1;
}

} // namespace

const char* WebDigestOpaque() {
    static const std::string opaque = Md5Hex("MorvantisEmulator");
    return opaque.c_str();
}

void SetNonceClock(uint32_t (*clock)()) {
    KSLock();
    Nonces().clock = clock ? clock : MonotonicSeconds;
    KSUnlock();
}

void ClearNonces() {
    KSLock();
    NonceStore& s = Nonces();
    s.used.clear();
    s.hasFloor = false;
    s.secret.clear();
    KSUnlock();
}

int CheckAuthorization(const char* value, int length, const char* method, const char* requestTarget,
                       uint32_t* rights, bool* stale, uint32_t source) {
    if (!value || length < 0 || !rights)
        return 0;
    int left = 0;
    if (length > 5 && strncasecmp(value, "Basic", 5) == 0) {
        const char* rest = SkipScheme(value, length, 5, &left);
        return left > 0 ? CheckBasic(rest, left, rights, source) : 0;
    }
    if (length >= 7 && strncasecmp(value, "Digest", 6) == 0) {
        const char* rest = SkipScheme(value, length, 6, &left);
        return left > 0 ? CheckDigest(rest, left, method, requestTarget, rights, stale, source) : 0;
    }
    return 0;
}

int IsRequestAuthorised(const CWebRequest& request, uint32_t mask, bool* stale) {
    if (CheckDefaultRights(mask) != 3)
        return 1;
    if (request.authChecked == 0) {
        const std::string* value = request.FindHeader("Authorization");
        uint32_t rights = 0;
        bool expired = false;
        const bool valid = value && CheckAuthorization(value->c_str(), static_cast<int>(value->size()),
                                                       request.methodName.c_str(), request.target.c_str(),
                                                       &rights, &expired, request.peerAddress);
        request.authChecked = valid ? 1 : -1;
        request.authRights = valid ? rights : 0;
        request.authStale = expired;
    }
    if (stale && request.authStale)
        *stale = true;
    return request.authChecked == 1 && (request.authRights & mask) != 0 ? 1 : 0;
}

int CheckSecurePath(const std::string& path, const CWebRequest& request, bool* stale) {
    // '/' and at most eight more characters, up to the next '/'.
    std::string first = path.substr(0, 1);
    for (size_t i = 1; i < path.size() && i <= 8 && path[i] != '/'; ++i)
        first += path[i];
    if (strcasecmp(first.c_str(), "/secure") != 0)
        return 200;
    return IsRequestAuthorised(request, WEB_RIGHT_SECURE, stale) ? 200 : 401;
}

std::string BuildDigestChallenge(const char* realm, const char* domain, bool stale) {
    const std::string nonce = NewNonce(realm);
    char line[512];
    int n = std::snprintf(line, sizeof line,
                          "WWW-Authenticate: Digest realm=\"%s\", domain=\"%s\",qop=\"%s\", nonce=\"%s\", "
                          "opaque=\"%s\",algorithm=\"%s\", stale=\"%s\"\r\n",
                          realm ? realm : "", domain ? domain : "", "auth", nonce.c_str(), WebDigestOpaque(),
                          "MD5", stale ? "TRUE" : "FALSE");
    if (n < 0 || n >= static_cast<int>(sizeof line))
        return std::string();
    return line;
}

int SendAuthChallenge(int major, int minor, std::string* headerBlock, bool stale) {
    std::string line;
    if (WebUsesDigestAuth()) {
        line = BuildDigestChallenge("secure", WebServerAddressText().c_str(), stale);
        if (line.empty())
            return 500;
    } else {
        line = "WWW-Authenticate: Basic realm=\"protected pages\"\r\n";
    }
    *headerBlock = HttpStatusLine(major, minor, 401) + line + "\r\n";
    return 0;
}
