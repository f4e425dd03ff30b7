#include "web/auth/web_auth.h"

#include "web/auth/mime_arg_table.h"
#include "web/http/http_response.h"
#include "web/http/web_request.h"

#include "foundation/os/ks_os.h"
#include "foundation/stream/checksum.h"
#include "foundation/stream/text_encoding.h"
#include "foundation/users/access_list.h"
#include "foundation/users/login_guard.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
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

struct IssuedNonce {
    std::string nonce;
    std::string realm;
    uint32_t issued;
};

struct NonceStore {
    std::vector<IssuedNonce> ring; // oldest first once full
    size_t next = 0;
    uint32_t (*clock)() = MonotonicSeconds;
};

NonceStore& Nonces() {
    static NonceStore store;
    return store;
}

void RememberNonce(const std::string& nonce, const std::string& realm) {
    KSLock();
    NonceStore& s = Nonces();
    IssuedNonce entry{nonce, realm, s.clock()};
    if (s.ring.size() < WEB_NONCE_COUNT) {
        s.ring.push_back(entry);
    } else {
        s.ring[s.next] = entry;
        s.next = (s.next + 1) % WEB_NONCE_COUNT;
    }
    KSUnlock();
}

// 1 valid, 0 unknown or issued for another realm, -1 expired.
int LookUpNonce(const char* nonce, const char* realm) {
    KSLock();
    NonceStore& s = Nonces();
    int result = 0;
    for (const IssuedNonce& entry : s.ring) {
        if (entry.nonce == nonce) {
            if (entry.realm != realm)
                result = 0;
            else
                result = s.clock() - entry.issued < WEB_NONCE_LIFETIME_S ? 1 : -1;
            break;
        }
    }
    KSUnlock();
    return result;
}

std::string NewNonce() {
    static std::random_device device;
    KSLock();
    unsigned value = device();
    KSUnlock();
    char text[48];
    std::snprintf(text, sizeof text, "%d:%d", static_cast<int>(value & 0x7FFFFFFF),
                  static_cast<int>(std::time(nullptr)));
    return Md5Hex(text);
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
    // The password was right; the answer counts only for a nonce this server issued.
    int known = LookUpNonce(nonce, realm);
    if (known != 1) {
        if (known < 0 && stale)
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
    Nonces().ring.clear();
    Nonces().next = 0;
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
    const std::string* value = request.FindHeader("Authorization");
    if (!value)
        return 0;
    uint32_t rights = 0;
    if (!CheckAuthorization(value->c_str(), static_cast<int>(value->size()), request.methodName.c_str(),
                            request.target.c_str(), &rights, stale, request.peerAddress))
        return 0;
    return (rights & mask) != 0 ? 1 : 0;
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
    const std::string nonce = NewNonce();
    RememberNonce(nonce, realm ? realm : "");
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
