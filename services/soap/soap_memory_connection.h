// A SOAP service context that reads its requests from memory and writes its answers to memory:
// the same hooks, plugin and dispatch as a connection of the server, without a socket. Unit tests
// and the fuzz entry serve through it.
#pragma once

#include <string>

// Serves the bytes as one connection (its requests one after another) and returns all it wrote.
std::string ServeSoapFromMemory(const std::string& input);
