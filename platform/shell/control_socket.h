// The host window protocol on a Unix-domain stream socket: a client writes one
// line with a decimal request number and reads one line with the decimal result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// Where the socket named after the frame class lives: the emulator home when
// MORVANTIS_HOME is set, else $XDG_RUNTIME_DIR, else /tmp/<class>-<uid>/.
// Creates the private /tmp folder when that is the one chosen. Empty on failure.
std::string ControlSocketPath(const char* className);

class CControlServer {
public:
    using Handler = std::function<int32_t(int32_t request)>;

    ~CControlServer() { Stop(); }

    // Binds and listens (mode 0600) and starts serving on a thread of its own.
    // 0 on success; -1 when the path does not fit or the socket cannot be made;
    // -2 when another live process serves the path.
    int Start(const std::string& path, Handler handler);
    void Stop();
    const std::string& GetPath() const { return m_path; }

private:
    void Serve();
    void Answer(int fd);

    Handler m_handler;
    std::string m_path;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
};
