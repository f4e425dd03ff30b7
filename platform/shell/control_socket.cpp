/*
 * Answers numeric requests from local clients over a Unix-domain socket. Start claims the path,
 * then launches a thread running Serve, which polls the listening socket together with a wake pipe
 * and passes each accepted client to Answer. Clients are served one after another, and the handler
 * runs on that thread, not on the caller's. Stop wakes the thread through the pipe and joins it
 * before closing anything the thread uses.
 */
#include "platform/shell/control_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the zero left by memset must remain
    // behind it as terminator.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

// True when a process accepts connections on the path.
bool SomeoneListens(const sockaddr_un& addr) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file whose process has died refuses the connection, which tells it apart from a
    // served one. The probe closes at once, so a live server just reads end of file.
    bool alive = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return alive;
}

} // namespace

std::string ControlSocketPath(const char* className) {
    std::string name = std::string(className) + ".sock";
    const char* home = std::getenv("MORVANTIS_HOME");
    if (home && *home) {
        std::string h = home;
        return h.back() == '/' ? h + name : h + "/" + name;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return std::string(runtime) + "/" + name;
    // A folder only this user may enter, so nobody else can plant the socket.
    std::string dir = "/tmp/" + std::string(className) + "-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st;
    // mkdir leaves an existing folder as it was, so its type, owner and mode are checked here.
    // lstat judges a symbolic link itself and not its target, and any group or other permission
    // bit rejects the folder.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 0077) != 0)
        return {};
    return dir + "/" + name;
}

int CControlServer::Start(const std::string& path, Handler handler) {
    Stop();
    sockaddr_un addr;
    if (!FillAddress(path, addr))
        return -1;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        // Only a socket is ever replaced; a file of another kind on the path stays untouched.
        if (!S_ISSOCK(st.st_mode))
            return -1;
        if (SomeoneListens(addr))
            return -2;
        unlink(path.c_str()); // left behind by a process that died
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // No client can connect before listen(), so the mode is set in time.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0 || pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        close(fd);
        return -1;
    }
    // The members are set before the thread starts, since Serve and Answer read them without a
    // lock.
    m_listenFd = fd;
    m_path = path;
    m_handler = std::move(handler);
    m_thread = std::thread([this] { Serve(); });
    return 0;
}

void CControlServer::Stop() {
    if (m_thread.joinable()) {
        char b = 1;
        (void)!write(m_wakePipe[1], &b, 1);
        m_thread.join();
    }
    // The descriptor is set only by a successful Start, so a failed one never removes a socket
    // that another process serves.
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
        unlink(m_path.c_str());
    }
    for (int& p : m_wakePipe) {
        if (p >= 0)
            close(p);
        // Resetting to -1 makes a repeated Stop harmless, such as the one from the destructor.
        p = -1;
    }
}

void CControlServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before accepting, so a stop request wins over a waiting client.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        Answer(client);
        close(client);
    }
}

// Serves the lines of one client in turn; a client that stays silent for two
// seconds or sends an overlong line is dropped so it cannot block the others.
void CControlServer::Answer(int fd) {
    std::string line;
    char buf[64];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        // A read may hold part of a line or several lines, so the text gathers in line until a
        // newline arrives.
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                line += buf[i];
                if (line.size() > 32)
                    return;
                continue;
            }
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            char* end = nullptr;
            errno = 0;
            // "12" gives 12, while "12x" stops at the x and reaches the handler as -1, as do an
            // empty line and a number outside 32 bits.
            long request = std::strtol(line.c_str(), &end, 10);
            // Text that is not a number is an unknown request.
            bool valid =
                !line.empty() && *end == '\0' && errno == 0 && request >= INT32_MIN && request <= INT32_MAX;
            int32_t result = m_handler(valid ? static_cast<int32_t>(request) : -1);
            std::string reply = std::to_string(result) + "\n";
            // MSG_NOSIGNAL turns a client that has hung up into an error here; otherwise SIGPIPE
            // could end the process.
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
                return;
            line.clear();
        }
    }
}
