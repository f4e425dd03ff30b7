// The web bench's client: connections that each send one request, read the answer to the
// server's close and check it, then start again, for a number of seconds. Blocking sockets, one
// thread a connection, so that the client's cost per request is a connect, a send, a few reads
// and a close whatever ends the answer (a length or the close itself).
//
//   http_load PORT CONNECTIONS SECONDS REQUEST_FILE BODY_FILE
//
// Prints "requests/s N answers M wrong W errors E": answers completed within the seconds, those
// that were not status 200 with exactly BODY_FILE's bytes as their body, and connections that
// failed. Exit status 1 when any answer was wrong or any connection failed.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "http_load: cannot read %s\n", path);
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool SendAll(int s, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// True when the answer is a 200 whose body is exactly the expected bytes.
bool AnswerRight(const std::string& answer, const std::string& body) {
    if (answer.compare(0, 13, "HTTP/1.1 200 ") != 0 && answer.compare(0, 13, "HTTP/1.0 200 ") != 0)
        return false;
    const size_t head = answer.find("\r\n\r\n");
    return head != std::string::npos && answer.compare(head + 4, std::string::npos, body) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: http_load PORT CONNECTIONS SECONDS REQUEST_FILE BODY_FILE\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int connections = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const std::string request = ReadFile(argv[4]);
    const std::string body = ReadFile(argv[5]);
    if (port <= 0 || connections <= 0 || seconds <= 0) {
        std::fprintf(stderr, "http_load: bad port, connections or seconds\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::atomic<long> answers{0}, wrong{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            std::string answer;
            answer.reserve(body.size() + 1024);
            std::vector<char> buffer(65536);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            while (Clock::now() < end) {
                const int s = socket(AF_INET, SOCK_STREAM, 0);
                timeval limit{10, 0}; // a stalled server ends the run as an error, not a hang
                setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          SendAll(s, request);
                answer.clear();
                ssize_t n = 0;
                while (ok && (n = recv(s, buffer.data(), buffer.size(), 0)) > 0)
                    answer.append(buffer.data(), static_cast<size_t>(n));
                if (s >= 0)
                    close(s);
                if (!ok || n < 0) {
                    ++errors;
                    continue;
                }
                if (Clock::now() > end)
                    break; // finished after the window: not counted
                ++answers;
                if (!AnswerRight(answer, body))
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(end - start).count();
    std::printf("requests/s %.0f answers %ld wrong %ld errors %ld\n", static_cast<double>(answers) / elapsed,
                answers.load(), wrong.load(), errors.load());
    return wrong == 0 && errors == 0 ? 0 : 1;
}
