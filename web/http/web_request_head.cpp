// The request head goes through Boost.Beast's parser; its templates stay in this one file.
#include "web/http/web_request.h"

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstring>
#include <strings.h>

namespace http = boost::beast::http;

// A header sent twice yields its first value. The pointer goes into headers, so it is valid while
// that vector stays unchanged.
const std::string* CWebRequest::FindHeader(const char* name) const {
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name) == 0)
            return &header.second;
    }
    return nullptr;
}

namespace {

// Cuts at the first '?' alone: "/a?b?c" gives path "/a" and query "b?c", and "/a?" sets hasQuery
// with an empty query.
void SplitTarget(CWebRequest* request) {
    const std::string& target = request->target;
    size_t q = target.find('?');
    request->path = target.substr(0, q);
    request->hasQuery = q != std::string::npos;
    request->query = request->hasQuery ? target.substr(q + 1) : std::string();
}

// "GET path" alone on its line is the old request form without a version.
int ParseVersionless(const char* data, size_t lineEnd, CWebRequest* request) {
    size_t end = lineEnd;
    if (end > 0 && data[end - 1] == '\r')
        --end;
    std::string line(data, end);
    if (line.compare(0, 4, "GET ") != 0)
        return -1;
    // A second space, as in "GET /x HTTP/1.1", shows that more than a target follows: -1 leaves
    // the line to the full parser.
    std::string target = line.substr(4);
    if (target.empty() || target.find(' ') != std::string::npos)
        return -1;
    // Unsigned, so bytes from 0x80 up pass; control characters and DEL are refused.
    for (unsigned char c : target) {
        if (c < 0x21 || c == 0x7F)
            return 400;
    }
    request->method = WebMethod::Get;
    request->methodName = "GET";
    request->versionless = true;
    request->versionMajor = 0;
    request->versionMinor = 9;
    request->target = target;
    SplitTarget(request);
    request->headers.clear();
    request->bodyStart.clear(); // the old form has no body
    return HEAD_COMPLETE;
}

} // namespace

// The data must start at the first byte of the request on each call: the parser is built anew and
// keeps nothing between calls.
int ParseRequestHead(const char* data, size_t n, CWebRequest* request) {
    // Nothing is decided before the first line is whole; without a line feed in the first 8192
    // bytes the head counts as over-long.
    const void* nl = std::memchr(data, '\n', n < HTTP_MAX_HEAD ? n : HTTP_MAX_HEAD);
    if (!nl)
        return n >= HTTP_MAX_HEAD ? 400 : HEAD_INCOMPLETE;
    size_t lineEnd = static_cast<size_t>(static_cast<const char*>(nl) - data);
    int old = ParseVersionless(data, lineEnd, request);
    if (old >= 0)
        return old;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(HTTP_MAX_HEAD));
    // Not eager: the parser stops at the end of the head, so used is the head's length and body
    // bytes stay in data.
    parser.eager(false);
    boost::beast::error_code ec;
    size_t used =
        parser.put(boost::asio::const_buffer(data, n < HTTP_MAX_HEAD + 1 ? n : HTTP_MAX_HEAD + 1), ec);
    if (ec == http::error::need_more)
        return n > HTTP_MAX_HEAD ? 400 : HEAD_INCOMPLETE;
    if (ec || !parser.is_header_done())
        return 400;

    const auto& message = parser.get();
    switch (message.method()) {
    case http::verb::get:
        request->method = WebMethod::Get;
        break;
    case http::verb::head:
        request->method = WebMethod::Head;
        break;
    case http::verb::post:
        request->method = WebMethod::Post;
        break;
    default:
        request->method = WebMethod::Other;
        break;
    }
    request->methodName = std::string(message.method_string());
    request->versionless = false;
    // Beast packs the version into one number: 11 is 1.1.
    request->versionMajor = static_cast<int>(message.version() / 10);
    request->versionMinor = static_cast<int>(message.version() % 10);
    request->target = std::string(message.target());
    SplitTarget(request);
    request->headers.clear();
    for (const auto& field : message)
        request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // With 300 bytes received and a head of 200, bodyStart gets the last 100.
    request->bodyStart.assign(data + used, n - used);
    if (request->method == WebMethod::Other)
        return 501;
    return HEAD_COMPLETE;
}
