// The server core: an accept thread on a TCP port and a pool of worker threads that read each
// request head, parse it and hand it to the request handler. Every answer closes its connection.
#pragma once

#include <cstdint>

class CHttpConnection;
struct CWebRequest;

using HttpRequestHandler = void (*)(CWebRequest& request, CHttpConnection& connection);

constexpr int HTTP_WORKER_COUNT = 8;
// Workers one source address may hold at once: the rest stay for everybody else. Its further
// connections wait in the queue for one of its own to end.
constexpr int HTTP_WORKERS_PER_SOURCE = 6;
// Accepted connections waiting for a worker; beyond it a connection is closed.
constexpr int HTTP_QUEUE_LENGTH = 16;
// How long a connection that finds the queue full waits for a worker to take one: a burst that
// the workers clear at once is served, a flood is still turned away quickly. Before it waits, the
// oldest queued connection that has sent nothing for HTTP_QUEUE_SILENT_MS makes room for it.
constexpr int HTTP_QUEUE_WAIT_MS = 1000;
constexpr int HTTP_QUEUE_SILENT_MS = 500;
// The start failure the module tests for: the port could not be bound or listened on.
constexpr int HTTP_ERR_INIT_FAILED = -117;

// Listens on the port on every address (0: any free port) and starts the threads; 0 or -117.
int StartHttpServer(uint16_t port, HttpRequestHandler handler);
// Stops the threads and closes the listener and every open connection; 0.
int StopHttpServer();
bool IsHttpServerRunning();
// The port the server listens on, 0 when it does not.
uint16_t GetHttpServerPort();

// One connection from its first byte to its last: reads the head (bounded in size and time),
// answers a malformed or unsupported head itself and hands the rest to the handler.
void ServeHttpConnection(CHttpConnection& connection, HttpRequestHandler handler);
