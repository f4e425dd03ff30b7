// A PLC that triggers inspections through Modbus register 11 (a rising write, then a falling one)
// as fast as the camera answers, while it counts the result strings on the data-link port. The
// main-road bench (bench_throughput.py) runs it: a Python PLC's own round trips are slower than the
// camera, so they would measure the client rather than the road.
//
//   road_plc <mode> [--seconds S] [--after N] [--timeout-ms T] [--sync 1] [--host A]
//            [--modbus-port P] [--data-port P]
//
// Modes:
//   once   one trigger at a time: the next only after the last one's string came (or T ms passed);
//   back   triggers back to back, each write waiting for its answer;
//   piped  both writes of a trigger in one send, then both answers;
//   plain  writes of register 100 (no trigger): the round trips of this client and the slave alone.
//
// Strings must read "F=<inspection count>"; those numbered <= N (--after) belong to an earlier
// phase and are counted apart. Prints "key=value" lines: counts, elapsed seconds, round-trip and
// trigger-to-string percentiles in microseconds, and whether the strings came one per inspection
// in order.
//
// With --sync 1 the phase is framed for a caller that samples the camera around it: once connected
// the program prints "ready" and waits for a line on its input before it starts; after its results
// it prints "end" and keeps its connections (and so the camera's session threads) until its input
// gives another line or ends.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every wait is bounded: a camera that stops answering ends the run with a message, not a hang.
constexpr int kAnswerTimeoutMs = 5000;
// After the last trigger, strings still on their way are waited for until none came for this long.
constexpr int kQuietMs = 500;
constexpr int kDrainLimitMs = 20000;
// A data-link line longer than this is not a result string of the bench's product.
constexpr size_t kLineLimit = 4096;
constexpr int kModbusRequestBytes = 12;
constexpr int kSyncTimeoutMs = 120000;

struct Options {
    std::string mode;
    double seconds = 5.0;
    long long after = -1;
    int timeoutMs = 100;
    bool sync = false;
    std::string host = "127.0.0.1";
    int modbusPort = 502;
    int dataPort = 3247;
};

// Ends the run; system is whether errno tells why.
[[noreturn]] void Fail(const char* what, bool system = true) {
    if (system)
        std::fprintf(stderr, "road_plc: %s (%s)\n", what, std::strerror(errno));
    else
        std::fprintf(stderr, "road_plc: %s\n", what);
    std::exit(2);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

int Connect(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        Fail("bad host address", false);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            Fail("socket");
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return s;
        }
        close(s);
        if (Clock::now() > deadline)
            Fail("connect");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Waits until s is readable; false when timeoutMs passed first.
bool Readable(int s, int timeoutMs) {
    pollfd p{s, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, timeoutMs);
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            Fail("poll");
    }
}

void SendAll(int s, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail("send");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Exactly size bytes, each receive bounded.
void ReceiveAll(int s, uint8_t* data, size_t size) {
    while (size > 0) {
        if (!Readable(s, kAnswerTimeoutMs))
            Fail("no Modbus answer in time", false);
        const ssize_t n = recv(s, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            Fail("the Modbus slave closed the connection", false);
        if (n < 0)
            Fail("recv");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Modbus TCP "write single register" (function 6) requests on one connection.
class Plc {
public:
    explicit Plc(int socket) : s_(socket) {}

    // Appends the request to out.
    void Request(uint16_t reg, uint16_t value, uint8_t* out) {
        ++tid_;
        const uint8_t frame[kModbusRequestBytes] = {static_cast<uint8_t>(tid_ >> 8),
                                                    static_cast<uint8_t>(tid_),
                                                    0,
                                                    0,
                                                    0,
                                                    6,
                                                    1,
                                                    6,
                                                    static_cast<uint8_t>(reg >> 8),
                                                    static_cast<uint8_t>(reg),
                                                    static_cast<uint8_t>(value >> 8),
                                                    static_cast<uint8_t>(value)};
        std::memcpy(out, frame, sizeof frame);
    }

    // Sends n requests built by Request at once and reads their n answers: each must echo its
    // request (a write that succeeded), else the run is void.
    void Exchange(const uint8_t* requests, int n) {
        SendAll(s_, requests, static_cast<size_t>(n) * kModbusRequestBytes);
        uint8_t answers[2 * kModbusRequestBytes];
        ReceiveAll(s_, answers, static_cast<size_t>(n) * kModbusRequestBytes);
        if (std::memcmp(answers, requests, static_cast<size_t>(n) * kModbusRequestBytes) != 0)
            Fail("a Modbus answer differs from the echo of its write", false);
    }

    void Write(uint16_t reg, uint16_t value) {
        uint8_t request[kModbusRequestBytes];
        Request(reg, value, request);
        Exchange(request, 1);
    }

private:
    int s_;
    uint16_t tid_ = 0;
};

// The result strings on the data-link port: counted by number, checked to come once each, in order.
class Strings {
public:
    explicit Strings(int socket, long long after) : s_(socket), after_(after) {
        // The session answers a plain line with a line end once it runs; strings stored from then
        // on are sent to it.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        bool answered = false;
        while (!answered) {
            const uint8_t cr = '\r';
            SendAll(s_, &cr, 1);
            if (Readable(s_, 200)) {
                char buffer[256];
                const ssize_t n = recv(s_, buffer, sizeof buffer, 0);
                if (n <= 0)
                    Fail("the data-link session closed", false);
                answered = std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr;
            }
            if (Clock::now() > deadline)
                Fail("the data-link session does not answer", false);
        }
    }

    // Reads what has come, waiting at most timeoutMs for it; false when nothing came. Only the
    // reading thread calls it.
    bool Pump(int timeoutMs) {
        if (!Readable(s_, timeoutMs))
            return false;
        char buffer[1 << 16];
        const ssize_t n = recv(s_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        const Clock::time_point now = Clock::now();
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                if (line_.size() < kLineLimit)
                    line_ += c;
                else
                    garbled_ = true;
                continue;
            }
            Line(now);
            line_.clear();
        }
        return true;
    }

    bool Closed() const { return closed_; }
    long long Count() const { return count_.load(std::memory_order_acquire); }
    Clock::time_point LastArrival() const { return last_; }
    long long LastNumber() const { return lastNumber_; }

    void Report() const {
        std::printf("strings=%lld\nfirst_string=%lld\nlast_string=%lld\nin_order=%d\nlate_strings=%lld\n"
                    "other_lines=%lld\n",
                    Count(), firstNumber_, lastNumber_, inOrder_ && !garbled_ ? 1 : 0, late_, other_);
    }

private:
    void Line(Clock::time_point now) {
        if (!line_.empty() && line_.back() == '\r')
            line_.pop_back();
        if (line_.empty())
            return;
        char* end = nullptr;
        errno = 0;
        const long long number =
            line_.compare(0, 2, "F=") == 0 ? std::strtoll(line_.c_str() + 2, &end, 10) : 0;
        if (!end || *end != '\0' || errno != 0 || line_.size() == 2) {
            ++other_;
            return;
        }
        if (number <= after_) {
            ++late_;
            return;
        }
        if (count_.load(std::memory_order_relaxed) == 0) {
            firstNumber_ = number;
            inOrder_ = after_ < 0 || number == after_ + 1;
        } else if (number != lastNumber_ + 1) {
            inOrder_ = false;
        }
        lastNumber_ = number;
        last_ = now;
        count_.fetch_add(1, std::memory_order_release);
    }

    int s_;
    long long after_;
    std::string line_;
    std::atomic<long long> count_{0};
    long long firstNumber_ = 0;
    long long lastNumber_ = 0;
    long long late_ = 0;
    long long other_ = 0;
    bool inOrder_ = true;
    bool garbled_ = false;
    bool closed_ = false;
    Clock::time_point last_{};
};

// Reads strings until none came for kQuietMs (bounded): those of the last triggers are on the way.
void Drain(Strings& strings) {
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(kDrainLimitMs);
    while (!strings.Closed() && Clock::now() < limit && strings.Pump(kQuietMs)) {
    }
}

void PrintPercentiles(const char* name, std::vector<double> values) {
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values)
        sum += v;
    auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
    };
    std::printf("%s_us=%.1f/%.1f/%.1f/%.1f/%.1f/%.1f\n", name, 1e6 * at(0.5), 1e6 * sum / values.size(),
                1e6 * at(0.9), 1e6 * at(0.99), 1e6 * values.back(), static_cast<double>(values.size()));
}

// One trigger at a time in one thread: no hand-off of its own between the string and the next
// trigger. A trigger the camera took brings exactly one string, so the refused ones are the triggers
// less the strings. One whose string has not come within the time-out is taken for refused; before
// the next, strings are read until none came for another time-out, so a late one is not taken for
// the next trigger's (and its trigger-to-string time is not counted).
void RunOnce(const Options& o, Plc& plc, Strings& strings) {
    // Trigger to string, and the part of it after the falling write's answer (the camera's
    // inspection and hand-offs, without the trigger's own round trips).
    std::vector<double> latencies, afterWrites, rising, falling;
    long long triggers = 0, timeouts = 0, lateAfterTimeout = 0;
    Clock::duration waitedOut{};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    while (Clock::now() < end) {
        const long long before = strings.Count();
        const Clock::time_point t0 = Clock::now();
        plc.Write(11, 1);
        const Clock::time_point t1 = Clock::now();
        plc.Write(11, 0);
        const Clock::time_point t2 = Clock::now();
        ++triggers;
        rising.push_back(Seconds(t1 - t0));
        falling.push_back(Seconds(t2 - t1));
        const Clock::time_point waitEnd = t2 + std::chrono::milliseconds(o.timeoutMs);
        while (strings.Count() == before && !strings.Closed()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - Clock::now()).count();
            if (left < 0)
                break;
            strings.Pump(static_cast<int>(left) + 1);
        }
        if (strings.Closed())
            Fail("the data-link session closed", false);
        if (strings.Count() > before) {
            latencies.push_back(Seconds(strings.LastArrival() - t0));
            afterWrites.push_back(Seconds(strings.LastArrival() - t2));
            continue;
        }
        ++timeouts;
        while (strings.Pump(o.timeoutMs)) {
        }
        lateAfterTimeout += strings.Count() - before;
        waitedOut += Clock::now() - t2;
    }
    const double elapsed = Seconds(Clock::now() - start);
    Drain(strings);
    std::printf(
        "mode=once\ntriggers=%lld\nelapsed=%.6f\ntimeouts=%lld\ntimeout_ms=%d\nstrings_after_timeout=%lld\n"
        "waited_out=%.6f\n",
        triggers, elapsed, timeouts, o.timeoutMs, lateAfterTimeout, Seconds(waitedOut));
    strings.Report();
    PrintPercentiles("trigger_to_string", latencies);
    PrintPercentiles("answer_to_string", afterWrites);
    PrintPercentiles("rising", rising);
    PrintPercentiles("falling", falling);
}

// Triggers back to back (pipelined: both writes in one send) while a second thread reads strings.
void RunBack(const Options& o, Plc& plc, Strings& strings, bool pipelined) {
    std::atomic<bool> sending{true};
    std::thread reader([&] {
        while (sending.load(std::memory_order_relaxed) && !strings.Closed())
            strings.Pump(100);
    });
    std::vector<double> rising, falling;
    rising.reserve(200000);
    falling.reserve(pipelined ? 0 : 200000);
    long long triggers = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    uint8_t edge[2 * kModbusRequestBytes];
    for (Clock::time_point t0 = start; t0 < end; ++triggers) {
        if (pipelined) {
            plc.Request(11, 1, edge);
            plc.Request(11, 0, edge + kModbusRequestBytes);
            plc.Exchange(edge, 2);
            const Clock::time_point t1 = Clock::now();
            rising.push_back(Seconds(t1 - t0));
            t0 = t1;
        } else {
            plc.Write(11, 1);
            const Clock::time_point t1 = Clock::now();
            plc.Write(11, 0);
            const Clock::time_point t2 = Clock::now();
            rising.push_back(Seconds(t1 - t0));
            falling.push_back(Seconds(t2 - t1));
            t0 = t2;
        }
    }
    const double elapsed = Seconds(Clock::now() - start);
    sending = false;
    reader.join();
    if (strings.Closed())
        Fail("the data-link session closed", false);
    Drain(strings);
    std::printf("mode=%s\ntriggers=%lld\nelapsed=%.6f\n", pipelined ? "piped" : "back", triggers, elapsed);
    strings.Report();
    PrintPercentiles(pipelined ? "edge" : "rising", rising);
    PrintPercentiles("falling", falling);
}

// Round trips of a write that triggers nothing: what this client and the slave cost alone.
void RunPlain(const Options& o, Plc& plc) {
    std::vector<double> trips;
    trips.reserve(400000);
    long long writes = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    for (Clock::time_point t0 = start; t0 < end; ++writes) {
        plc.Write(100, static_cast<uint16_t>(writes & 1));
        const Clock::time_point t1 = Clock::now();
        trips.push_back(Seconds(t1 - t0));
        t0 = t1;
    }
    std::printf("mode=plain\nwrites=%lld\nelapsed=%.6f\n", writes, Seconds(Clock::now() - start));
    PrintPercentiles("write", trips);
}

// Waits for a line (or the end) on the input, bounded.
void AwaitCaller() {
    std::fflush(stdout);
    if (!Readable(STDIN_FILENO, kSyncTimeoutMs))
        Fail("no word from the caller", false);
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
}

bool ParseArgs(int argc, char** argv, Options& o) {
    if (argc < 2)
        return false;
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--seconds")
            o.seconds = std::atof(value);
        else if (key == "--after")
            o.after = std::atoll(value);
        else if (key == "--timeout-ms")
            o.timeoutMs = std::atoi(value);
        else if (key == "--sync")
            o.sync = std::atoi(value) != 0;
        else if (key == "--host")
            o.host = value;
        else if (key == "--modbus-port")
            o.modbusPort = std::atoi(value);
        else if (key == "--data-port")
            o.dataPort = std::atoi(value);
        else
            return false;
    }
    return argc % 2 == 0 && o.seconds > 0 && o.seconds < 3600 && o.timeoutMs > 0 && o.timeoutMs <= 60000 &&
           (o.mode == "once" || o.mode == "back" || o.mode == "piped" || o.mode == "plain");
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: road_plc once|back|piped|plain [--seconds S] [--after N] [--timeout-ms T] "
                     "[--sync 1] [--host A] [--modbus-port P] [--data-port P]\n");
        return 1;
    }
    Plc plc(Connect(o.host, o.modbusPort));
    std::unique_ptr<Strings> strings;
    if (o.mode != "plain")
        strings = std::make_unique<Strings>(Connect(o.host, o.dataPort), o.after);
    if (o.sync) {
        std::printf("ready\n");
        AwaitCaller();
    }
    if (o.mode == "plain")
        RunPlain(o, plc);
    else if (o.mode == "once")
        RunOnce(o, plc, *strings);
    else
        RunBack(o, plc, *strings, o.mode == "piped");
    if (o.sync) {
        std::printf("end\n");
        AwaitCaller();
    }
    return 0;
}
