// Protected pages: who may see "/secure", the Basic and Digest credentials, and the 401 answer.
// Digest nonces are sealed by the server, expire, and count their uses, so a recorded answer can
// neither be sent again nor outlive its nonce.
#pragma once

#include <cstdint>
#include <string>

struct CWebRequest;

constexpr uint32_t WEB_RIGHT_SECURE = 0x8000;
// What 'Z' needs to start a background script; running one over HTTP needs it too.
constexpr uint32_t WEB_RIGHT_RUN_SCRIPT = 1024;

// Nonces that valid answers have used, remembered with the counts seen (issued ones need no record).
constexpr int WEB_NONCE_COUNT = 256;
constexpr uint32_t WEB_NONCE_LIFETIME_S = 300;

// 200 when the request may see the path, 401 when it may not (stale: the request's Digest
// nonce had expired, so the new challenge says so).
int CheckSecurePath(const std::string& path, const CWebRequest& request, bool* stale);
// 1 when the request may use what the mask guards: nobody is refused it while the user list
// leaves it open, otherwise the request's credentials must name a user holding it. The
// credentials are checked once per request; later calls use the result.
int IsRequestAuthorised(const CWebRequest& request, uint32_t mask, bool* stale);
// 1 when the credentials are valid (rights then holds the user's rights), else 0. A Digest
// answer counts only for a nonce this server issued for its realm, not yet expired, a nonce
// count not used before with that nonce, and a "uri" equal to the request target as sent;
// stale reports an expired or used-up nonce. Each call with a Digest answer uses its count. A
// password check counts toward the lock-out of the account and of the source (the peer's address,
// network order).
int CheckAuthorization(const char* value, int length, const char* method, const char* requestTarget,
                       uint32_t* rights, bool* stale, uint32_t source);
// The Digest challenge line with a fresh nonce, CR LF included; empty when it cannot be made.
std::string BuildDigestChallenge(const char* realm, const char* domain, bool stale = false);
// The 401 header block in the response version, Basic or Digest by the server's mode; 0 or 500.
int SendAuthChallenge(int major, int minor, std::string* headerBlock, bool stale = false);

// The fixed opaque value of every challenge.
const char* WebDigestOpaque();
// Clock of the nonce store in seconds (tests); null restores the monotonic clock.
void SetNonceClock(uint32_t (*clock)());
void ClearNonces();

// Supplied by the web server module.
bool WebUsesDigestAuth();
// The server's address text for the challenge's domain, empty when the server is not started.
std::string WebServerAddressText();
