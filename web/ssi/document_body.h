// Document bodies: plain files in blocks or chunks, and server-parsed ".shtml" pages whose
// directives ("echo", "exec", "inspect") are replaced by what they produce.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CHttpConnection;

// How the request handling wants the body sent.
struct SendInstruction {
    bool isVirtual = false;
    bool rangeActive = false;
    bool chunked = false;
    bool trailers = false;
    int32_t rangeOffset = 0;
    int32_t sendSize = -1; // -1: unbounded
    std::string contentRange;
    // The requester holds the right to run scripts: a page's "exec" runs nothing without it.
    bool runScripts = false;
};

constexpr int32_t WEB_BODY_BLOCK = 1048576;

// 0; -503 when the document cannot be opened, positioned or read; -104 without memory; -911 for
// a server-parsed page with a range or chunks (nothing is sent). A null instruction counts as
// unbounded, plain and not virtual.
int SendDocumentBody(const SendInstruction* send, CHttpConnection& connection, int sendTimeoutS,
                     const char* fileName);
// 0; -101 for a page of size 0 or less; -104; -503.
int SendParsedPage(CHttpConnection& connection, int sendTimeoutS, const SendInstruction* send,
                   const char* fileName);
// Sends page text with its directives replaced: the scan of a server-parsed page once it is read.
void SendParsedText(const char* text, size_t length, CHttpConnection& connection, const char* fileName,
                    int sendTimeoutS, uint16_t pageNumber, bool runScripts);
// Parses and runs the text between "<--#" and "-->"; -101 without text, else 0. An "exec" runs only
// with runScripts.
int RunIncludeDirective(const char* text, CHttpConnection* connection, const char* fileName, int sendTimeoutS,
                        uint16_t pageNumber, bool runScripts);
// True when the server-parsed page holds an "exec" directive (read up to length bytes).
bool ParsedPageRunsScripts(const char* fileName, bool isVirtual, int32_t length);

using IncludeArguments = std::vector<std::pair<std::string, std::string>>;
void IncludeEcho(CHttpConnection& connection, const char* fileName, int sendTimeoutS,
                 const IncludeArguments& arguments, uint16_t pageNumber);
void IncludeExec(CHttpConnection& connection, const char* fileName, int sendTimeoutS,
                 const IncludeArguments& arguments, uint16_t pageNumber);
void IncludeInspect(CHttpConnection& connection, const char* fileName, int sendTimeoutS,
                    const IncludeArguments& arguments, uint16_t pageNumber);

// The counter that makes each page's links differ; the value before the increment.
uint16_t TakeIncludeCounter();
void SetIncludeCounter(uint16_t value);
