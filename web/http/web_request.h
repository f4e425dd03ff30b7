// A parsed request head: what the request handling, the protection and the programs read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class WebMethod { Get, Head, Post, Other };

struct CWebRequest {
    WebMethod method = WebMethod::Get;
    std::string methodName = "GET";
    // "GET path" without a version: answered without a header block.
    bool versionless = false;
    int versionMajor = 1;
    int versionMinor = 1;
    std::string target; // as sent
    std::string path;   // the target up to its first '?', still escaped
    bool hasQuery = false;
    std::string query; // the text after the first '?', not decoded
    std::vector<std::pair<std::string, std::string>> headers;
    // Bytes that came after the head: the start of a body.
    std::string bodyStart;
    // The credentials are verified once per request, since a Digest answer uses up its nonce
    // count: 0 not yet, 1 valid (authRights holds the user's rights), -1 refused.
    mutable int authChecked = 0;
    mutable uint32_t authRights = 0;
    mutable bool authStale = false;
    // The client's IPv4 address (network order), 0 when unknown: password checks count per source.
    uint32_t peerAddress = 0;

    // The value of the first header of this name (case-insensitive), null when none.
    const std::string* FindHeader(const char* name) const;
};

constexpr size_t HTTP_MAX_HEAD = 8192;
// A head not complete within this time closes the connection without an answer.
constexpr int HTTP_HEAD_TIMEOUT_MS = 10000;
// Head and body together: no receive of a request goes on past this time from its first byte's
// wait, however slowly the client keeps sending.
constexpr int HTTP_REQUEST_RECEIVE_MS = 60000;

enum : int {
    HEAD_COMPLETE = 0,
    HEAD_INCOMPLETE = 1,
};

// Reads a head out of the bytes received so far: HEAD_COMPLETE with the request filled (the
// bytes after the head in bodyStart), HEAD_INCOMPLETE when more bytes are needed, or the HTTP
// status to answer: 400 for a malformed or over-long head, 501 for a method other than GET,
// HEAD and POST.
int ParseRequestHead(const char* data, size_t n, CWebRequest* request);
