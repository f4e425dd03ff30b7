// The main road's exchange and nothing else: what a camera triggered over Modbus TCP must do at the
// least for each inspection of an empty product, so that the emulator's CPU an inspection can be set
// against a floor measured the same way (bench_throughput.py runs it under road_plc in place of the
// emulator).
//
//   road_floor --images <folder> [--host A] [--modbus-port P] [--data-port P]
//
// - Modbus TCP: writes of holding registers (function 6 or 16) are answered as a slave answers them;
//   a rising bit 0 of register 11 is a trigger. Other functions get the "illegal function" exception;
//   a frame whose header or lengths do not add up ends the connection. One connection at a time.
// - Camera thread: a trigger reads and decodes the next file of the folder (name order, cycling) and
//   copies its pixels into one of a few image slots.
// - Inspection thread: runs no tools; it makes the result string "F=<inspection number>\n".
// - Data-link thread: sends the strings to the client of the data-link port, which is answered a
//   line feed for each line it sends before the strings start (its opening line).
//
// Every trigger brings exactly one string, in order: none is refused. At most kSlots inspections are
// under way; a trigger beyond that is answered once a slot comes free, so a PLC faster than the
// camera is held back by its answers rather than queueing without bound.
//
// The stages hand over through counters that a consumer sleeps on with a futex; the producer makes
// the wake-up system call only when its consumer is asleep.

#include "platform/imagefile/image_file.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/futex.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Inspections under way at most, from the trigger to the string's send: one image slot each.
constexpr uint32_t kSlots = 4;
constexpr uint16_t kTriggerRegister = 11;
// Longest string: "F=" and ten digits and the line feed.
constexpr size_t kStringBytes = 16;
// MBAP header: transaction, protocol, length (unit and PDU bytes), unit.
constexpr size_t kHeaderBytes = 7;
constexpr size_t kMaxFrameBytes = 6 + 254;
constexpr uint16_t kMaxWriteRegisters = 123;
// A data-link client that neither sends its opening line nor takes its strings for this long is
// dropped, so a stuck client stops neither the listener nor the road.
constexpr int kClientTimeoutMs = 5000;

struct Options {
    std::string images;
    std::string host = "127.0.0.1";
    int modbusPort = 502;
    int dataPort = 3247;
};

[[noreturn]] void Fail(const char* what, bool system = true) {
    if (system)
        std::fprintf(stderr, "road_floor: %s (%s)\n", what, std::strerror(errno));
    else
        std::fprintf(stderr, "road_floor: %s\n", what);
    std::fflush(stderr);
    std::_Exit(2);
}

// A count one thread advances and one other thread waits on.
class EventCount {
public:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free);

    uint32_t Value() const { return value_.load(std::memory_order_acquire); }

    void Advance(uint32_t n) {
        value_.fetch_add(n, std::memory_order_seq_cst);
        // Seen false only when the waiter will still find the new value before it sleeps.
        if (waiting_.load(std::memory_order_seq_cst))
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&value_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                    nullptr, 0);
    }

    // Blocks while the count is still seen; returns the count.
    uint32_t WaitPast(uint32_t seen) {
        uint32_t v = Value();
        while (v == seen) {
            waiting_.store(true, std::memory_order_seq_cst);
            v = value_.load(std::memory_order_seq_cst);
            if (v == seen) {
                // Returns at once if the count moved after the check.
                syscall(SYS_futex, reinterpret_cast<uint32_t*>(&value_), FUTEX_WAIT_PRIVATE, seen, nullptr,
                        nullptr, 0);
                v = Value();
            }
            waiting_.store(false, std::memory_order_relaxed);
        }
        return v;
    }

private:
    std::atomic<uint32_t> value_{0};
    std::atomic<bool> waiting_{false};
};

struct Road {
    std::vector<std::string> files;
    EventCount triggers; // Modbus session -> camera
    EventCount images;   // camera -> inspection
    EventCount strings;  // inspection -> data link
    EventCount sent;     // data link -> Modbus session: slots free again
    std::vector<uint8_t> slots[kSlots];
    char text[kSlots][kStringBytes];
    uint8_t textBytes[kSlots] = {};
    std::mutex clientLock; // the data-link client: replaced by the listener, used by the sender
    int client = -1;
};

void NameThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

void SetTimeout(int s, int option, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv);
}

int Listen(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        Fail("bad host address", false);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        Fail("socket");
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 8) != 0)
        Fail("cannot listen");
    return s;
}

int Accept(int listener) {
    for (;;) {
        const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) {
            int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return s;
        }
        if (errno != EINTR && errno != ECONNABORTED)
            Fail("accept");
    }
}

bool SendAll(int s, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

class ModbusSession {
public:
    explicit ModbusSession(Road& road) : road_(road) {}

    // Serves one connection until the client closes it or sends a malformed frame.
    void Serve(int s) {
        uint8_t in[2 * kMaxFrameBytes];
        size_t have = 0;
        std::vector<uint8_t> out;
        for (;;) {
            const ssize_t n = recv(s, in + have, sizeof in - have, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            have += static_cast<size_t>(n);
            size_t at = 0;
            out.clear();
            while (have - at >= kHeaderBytes) {
                const uint8_t* frame = in + at;
                const uint16_t length = Get16(frame + 4);
                // Unit and function at least; no PDU beyond 253 bytes.
                if (Get16(frame + 2) != 0 || length < 2 || length > kMaxFrameBytes - 6)
                    return;
                if (have - at < 6u + length)
                    break;
                if (!Answer(frame, 6u + length, out))
                    return;
                at += 6u + length;
            }
            std::memmove(in, in + at, have - at);
            have -= at;
            if (!out.empty() && !SendAll(s, out.data(), out.size()))
                return;
        }
    }

private:
    // Applies one whole frame and appends its answer; false when its lengths contradict each other.
    bool Answer(const uint8_t* frame, size_t size, std::vector<uint8_t>& out) {
        const uint8_t function = frame[7];
        const size_t at = out.size();
        if (function == 6) {
            if (size != 12)
                return false;
            Write(Get16(frame + 8), frame + 10, 1);
            out.insert(out.end(), frame, frame + size);
            return true;
        }
        if (function == 16) {
            if (size < 13 || size != 13u + frame[12])
                return false;
            const uint16_t first = Get16(frame + 8);
            const uint16_t count = Get16(frame + 10);
            if (count == 0 || count > kMaxWriteRegisters || frame[12] != 2 * count)
                return Exception(frame, 3, out);
            if (first + count > 0x10000)
                return Exception(frame, 2, out);
            Write(first, frame + 13, count);
            out.insert(out.end(), frame, frame + 12);
            Put16(out.data() + at + 4, 6);
            return true;
        }
        return Exception(frame, 1, out);
    }

    static bool Exception(const uint8_t* frame, uint8_t code, std::vector<uint8_t>& out) {
        const uint8_t answer[9] = {
            frame[0], frame[1], 0, 0, 0, 3, frame[6], static_cast<uint8_t>(frame[7] | 0x80), code};
        out.insert(out.end(), answer, answer + sizeof answer);
        return true;
    }

    // Only the trigger register means anything here; the others are taken and forgotten.
    void Write(uint16_t first, const uint8_t* values, uint16_t count) {
        if (kTriggerRegister < first || kTriggerRegister >= first + count)
            return;
        const bool high = (Get16(values + 2 * (kTriggerRegister - first)) & 1) != 0;
        if (high && !triggerHigh_)
            Trigger();
        triggerHigh_ = high;
    }

    // Hands the trigger to the camera once a slot is free; the answer goes after it.
    void Trigger() {
        uint32_t sent = road_.sent.Value();
        while (triggered_ - sent >= kSlots)
            sent = road_.sent.WaitPast(sent);
        ++triggered_;
        road_.triggers.Advance(1);
    }

    Road& road_;
    uint32_t triggered_ = 0;
    bool triggerHigh_ = false; // kept across connections, as the register is
};

void Camera(Road& road) {
    NameThread("Camera");
    DecodedImageFile file; // one for the run, keeping its pixel memory
    size_t next = 0;
    for (uint32_t done = 0;;) {
        const uint32_t upto = road.triggers.WaitPast(done);
        for (; done != upto; ++done) {
            std::string why;
            if (DecodeImageFile(road.files[next].c_str(), file, &why) != IMAGE_FILE_OK) {
                std::fprintf(stderr, "road_floor: %s: %s\n", road.files[next].c_str(), why.c_str());
                Fail("an image file did not decode", false);
            }
            next = (next + 1) % road.files.size();
            std::vector<uint8_t>& slot = road.slots[done % kSlots];
            const size_t bytes = size_t(file.stride) * size_t(file.height);
            slot.resize(bytes);
            std::memcpy(slot.data(), file.pixels.data(), bytes);
            road.images.Advance(1);
        }
    }
}

void Inspection(Road& road) {
    NameThread("Inspection");
    for (uint32_t done = 0;;) {
        const uint32_t upto = road.images.WaitPast(done);
        for (; done != upto; ++done) {
            char* text = road.text[done % kSlots];
            char* end = std::to_chars(text + 2, text + kStringBytes - 1, uint64_t(done) + 1).ptr;
            text[0] = 'F';
            text[1] = '=';
            *end++ = '\n';
            road.textBytes[done % kSlots] = static_cast<uint8_t>(end - text);
            road.strings.Advance(1);
        }
    }
}

// Sends every string made since it last looked in one write; with no client they are dropped.
void DataLink(Road& road) {
    NameThread("Data link");
    uint8_t batch[kSlots * kStringBytes];
    for (uint32_t done = 0;;) {
        const uint32_t upto = road.strings.WaitPast(done);
        size_t bytes = 0;
        for (uint32_t i = done; i != upto; ++i) {
            std::memcpy(batch + bytes, road.text[i % kSlots], road.textBytes[i % kSlots]);
            bytes += road.textBytes[i % kSlots];
        }
        {
            std::lock_guard<std::mutex> hold(road.clientLock);
            if (road.client >= 0 && !SendAll(road.client, batch, bytes)) {
                close(road.client);
                road.client = -1;
            }
        }
        road.sent.Advance(upto - done);
        done = upto;
    }
}

// Takes data-link clients: each answers its opening line before it gets the strings. A new client
// replaces the last one.
void LinkListener(Road& road, int listener) {
    NameThread("Link listener");
    for (;;) {
        const int s = Accept(listener);
        SetTimeout(s, SO_RCVTIMEO, kClientTimeoutMs);
        SetTimeout(s, SO_SNDTIMEO, kClientTimeoutMs);
        bool opened = false;
        while (!opened) {
            char in[256];
            const ssize_t n = recv(s, in, sizeof in, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            const long lines = std::count(in, in + n, '\r');
            const std::string feeds(static_cast<size_t>(lines), '\n');
            opened = lines > 0 && SendAll(s, reinterpret_cast<const uint8_t*>(feeds.data()), feeds.size());
        }
        if (!opened) {
            close(s);
            continue;
        }
        std::lock_guard<std::mutex> hold(road.clientLock);
        if (road.client >= 0)
            close(road.client);
        road.client = s;
    }
}

std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(folder, error))
        if (e.is_regular_file())
            files.push_back(e.path().string());
    if (error)
        Fail("cannot list the image folder", false);
    std::sort(files.begin(), files.end());
    return files;
}

bool ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--images")
            o.images = value;
        else if (key == "--host")
            o.host = value;
        else if (key == "--modbus-port")
            o.modbusPort = std::atoi(value);
        else if (key == "--data-port")
            o.dataPort = std::atoi(value);
        else
            return false;
    }
    auto port = [](int p) { return p > 0 && p < 65536; };
    return argc % 2 == 1 && !o.images.empty() && port(o.modbusPort) && port(o.dataPort);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: road_floor --images <folder> [--host A] [--modbus-port P] [--data-port P]\n");
        return 1;
    }
    static Road road;
    road.files = Files(o.images);
    if (road.files.empty())
        Fail("no image files", false);
    const int modbus = Listen(o.host, o.modbusPort);
    const int link = Listen(o.host, o.dataPort);
    std::thread(Camera, std::ref(road)).detach();
    std::thread(Inspection, std::ref(road)).detach();
    std::thread(DataLink, std::ref(road)).detach();
    std::thread(LinkListener, std::ref(road), link).detach();
    NameThread("Modbus session");
    ModbusSession session(road);
    for (;;) {
        const int s = Accept(modbus);
        session.Serve(s);
        close(s);
    }
}
