// ErrorListener: prints every error report datagram that arrives on UDP port
// 5000 (broadcasts included), and writes it to the log file named on the
// command line. Runs until SIGINT or SIGTERM.
#include "errlisten/error_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

std::atomic<bool> gStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

extern "C" void OnStopSignal(int) {
    gStop.store(true);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct SocketCloser {
    int fd;
    ~SocketCloser() { ::close(fd); }
};

void WriteRecord(std::FILE* log, const char* buffer, std::size_t size) {
    const std::span<const char> datagram(buffer, size);
    if (!errlisten::IsErrorReport(datagram))
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string record = errlisten::FormatErrorRecord(datagram, local);
    // Flushed record by record: a listener killed outright must not lose what it has shown.
    if (log) {
        std::fwrite(record.data(), 1, record.size(), log);
        std::fflush(log);
    }
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    FilePtr log;
    if (argc > 1) {
        log.reset(std::fopen(argv[1], "w"));
        // Go on without it, but say so: records the user asked to keep would otherwise vanish unnoticed.
        if (!log)
            std::fprintf(stderr, "could not open log file %s: %s\n", argv[1], std::strerror(errno));
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "could not open socket error %d\n", errno);
        return 1;
    }
    SocketCloser closer{fd};

    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        std::fprintf(stderr, "error setting SO_REUSEADDR %d\r\n", errno);
        return 1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(errlisten::kErrorPort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "error binding socket %d\r\n", errno);
        return 1;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        std::fprintf(stderr, "error setting SO_BROADCAST %d\n", errno);
        return 1;
    }

    // The stop signals stay blocked except while waiting for a datagram, so a
    // signal either ends the wait at once or is seen before the next one starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    char buffer[errlisten::kReceiveBufferSize + 1];
    int receiveError = 0;
    while (!gStop.load()) {
        pollfd wait{fd, POLLIN, 0};
        if (::ppoll(&wait, 1, nullptr, &waitMask) < 0) {
            if (errno == EINTR)
                continue;
            receiveError = errno;
            break;
        }
        // A longer datagram arrives cut to the buffer's size, which is then its size.
        const ssize_t received = ::recv(fd, buffer, errlisten::kReceiveBufferSize, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            receiveError = errno;
            break;
        }
        buffer[received] = '\0';
        WriteRecord(log.get(), buffer, static_cast<std::size_t>(received));
    }

    log.reset();
    if (receiveError != 0) {
        std::fprintf(stderr, "error receiving %d\r\n", receiveError);
        return 1;
    }
    return 0;
}
