// The SOAP service on TCP port 8080: the main thread that accepts connections and hands each to a
// worker thread of its own (at most 10 at once), the socket routines that put the SOAP runtime on
// the KS sockets, and the end-of-request clean-up.
#pragma once

#include <cstddef>
#include <cstdint>

struct soap;

constexpr uint16_t SOAP_SERVER_PORT = 8080;
constexpr int SOAP_SERVER_BACKLOG = 10;
constexpr int SOAP_MAX_WORKERS = 10;
constexpr int SOAP_SEND_TIMEOUT_S = 30;
constexpr int SOAP_RECV_TIMEOUT_S = 10000;
constexpr int SOAP_MAX_REQUESTS_PER_CONNECTION = 100;

// 0 when the main thread runs; -403 when the context or the thread cannot be made, the plugin
// registration's error, or the negative result of the bind.
int StartSoapServer();
// Starts the server the first time it is called; later calls do nothing (the service then runs
// until the program ends).
void StartSoapServerOnce();
// The port the server listens on (tests use a free one); 8080 by default.
void SetSoapServerPort(uint16_t port);
bool IsSoapServerRunning();
int GetSoapWorkerCount();

// A context set up like the server's, without a socket: the I/O mode, the socket and attachment
// hooks, the end-of-request hook, the error texts and the plugin. Null with *error -403 when there
// is no memory, or the plugin's error. Freed with soap_free.
soap* NewSoapServiceContext(int* error);
int ConfigureSoapServiceContext(soap* context);
// Serves the connection of such a context (or a copy of one) until it ends, then frees what its
// requests left.
void ServeSoapConnection(soap* context);

// The copy the SOAP runtime's strncpy calls are sent to (the build renames them): strncpy's result,
// also when source and destination overlap.
extern "C" char* morvantis_soap_runtime_strncpy(char* destination, const char* source, size_t n);

// The socket routines, under names of our own (the runtime library exports its own).
int SoapBindMaster(soap* context, uint16_t port, int backlog);
int SoapAcceptConnection(soap* context);
int SoapPollConnection(soap* context);
