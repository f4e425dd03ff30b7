#include "comms/resultstr/result_strings.h"

#include "comms/resultstr/product_result_data.h"
#include "comms/resultstr/product_sub_command.h"
#include "comms/resultstr/record_list.h"
#include "comms/resultstr/result_format.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/quoted_string.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// ---- expression ----

namespace {

// The quoted form as ReadQuotedString reads it, telling whether the bytes ran out before the
// closing quote (a stream over memory reports that only through the read's result).
bool ReadQuoted(CZorIStream& in, int maxLength, CZORString& text) {
    char c = 0;
    do {
        if (in.ReadByte(&c) != 0 || in.GetLastCount() != 1 || in.HasFailed())
            return false;
    } while (c != '"');
    std::string collected = "\"";
    for (int count = 0; count < maxLength - 1; ++count) {
        if (in.ReadByte(&c) != 0 || in.GetLastCount() != 1 || in.HasFailed())
            return false;
        if (c != '\0')
            collected += c;
        if (c == '"')
            break;
    }
    text = UnquoteString(collected.c_str());
    return true;
}

} // namespace

int CStrExpression::Save(CZorOStream& out) const {
    // The error mode travels raw whatever the encoding; in binary it equals a u8.
    out.Write(&errorMode, 1);
    out.WriteChar(static_cast<char>(zeroPad));
    out.WriteString(QuoteString(format));
    return out.HasFailed() ? -3 : 0;
}

bool CStrExpression::Load(CZorIStream& in) {
    unsigned char mode = '#';
    in.ReadUChar(&mode);
    char pad = 0;
    in.ReadChar(&pad);
    CZORString text;
    if (!ReadQuoted(in, kMaxFormatChars + 1, text) || in.HasFailed() || in.AtEnd())
        return false;
    errorMode = static_cast<char>(mode);
    zeroPad = pad == 1 || pad == '0' ? 1 : 0;
    format = text;
    return true;
}

// ---- one result string ----

int CDataLinkString::Save(CZorOStream& out) const {
    out.WriteUChar(TAG_ID);
    out.WriteUShort(id);
    out.WriteUChar(TAG_FLAG);
    out.WriteChar(flag);
    out.WriteUChar(TAG_EXPRESSION);
    expression.Save(out);
    out.WriteUChar(TAG_CONDITION);
    out.WriteUChar(condition);
    out.WriteUChar(TAG_TEXT);
    out.WriteString(QuoteString(text));
    out.WriteUChar(TAG_XML);
    out.WriteChar(xml);
    out.WriteUChar(TAG_END);
    return out.HasFailed() ? -3 : 0;
}

int CDataLinkString::Load(CZorIStream& in) {
    for (;;) {
        unsigned char tag = 0;
        if (in.ReadUChar(&tag) != 0 || in.HasFailed())
            return -3;
        switch (tag) {
        case TAG_ID:
            in.ReadUShort(&id);
            break;
        case TAG_FLAG: {
            char v = 0;
            in.ReadChar(&v);
            flag = static_cast<int8_t>(v);
            break;
        }
        case TAG_EXPRESSION:
            if (!expression.Load(in))
                return -1;
            break;
        case TAG_CONDITION:
            in.ReadUChar(&condition);
            break;
        case TAG_TEXT:
            text = ReadQuotedString(in, kMaxTextChars + 1);
            break;
        case TAG_XML: {
            char v = 0;
            in.ReadChar(&v);
            xml = static_cast<int8_t>(v);
            break;
        }
        case TAG_END:
            return 0;
        default:
            return -1;
        }
    }
}

bool DataLinkSendCondition(uint8_t c, uint32_t flags, uint32_t outputs) {
    switch (c) {
    case 0:
        return false;
    case 1:
        return true;
    case 2:
        return (flags & (1u << 3)) != 0;
    case 3:
        return (flags & (1u << 4)) != 0;
    default: {
        const unsigned bit = (c + 28u) % 256u;
        if (bit >= 64)
            return false;
        const uint64_t word = uint64_t(outputs) << 32 | flags;
        return (word >> bit & 1) != 0;
    }
    }
}

// ---- the list ----

int CDataLinkManager::Save(CZorOStream& out) {
    std::lock_guard<std::recursive_mutex> g(mutex);
    out.WriteUChar(1);
    out.WriteUShort(static_cast<uint16_t>(strings.size()));
    return SaveRecords(strings, out);
}

int CDataLinkManager::Load(CZorIStream& in) {
    std::lock_guard<std::recursive_mutex> g(mutex);
    strings.clear();
    unsigned char version = 0;
    uint16_t count = 0;
    in.ReadUChar(&version);
    in.ReadUShort(&count);
    if (in.HasFailed())
        return -3;
    return LoadRecords(in, count, strings);
}

CDataLinkString* CDataLinkManager::Find(uint16_t id) {
    std::lock_guard<std::recursive_mutex> g(mutex);
    return FindRecord(strings, id);
}

int CDataLinkManager::Count() {
    std::lock_guard<std::recursive_mutex> g(mutex);
    return static_cast<int>(strings.size());
}

uint16_t CDataLinkManager::NewStringId() {
    // Shared by every product's list; atomic rather than under the global lock, which must not be
    // taken while the list's lock is held.
    static std::atomic<uint16_t> counter{0};
    std::lock_guard<std::recursive_mutex> g(mutex);
    uint16_t id = 0;
    // Bounded: a list cannot hold every 16-bit value, but a loop must not rely on it.
    for (int i = 0; i < 0x10000; ++i) {
        id = static_cast<uint16_t>(counter.fetch_add(1) + 1);
        if (!Find(id))
            break;
    }
    return id;
}

void CDataLinkManager::Format(CZORString& text, CProduct* product, CImage* image, uint32_t flags,
                              uint32_t outputs) {
    // Formatting reads results and system values under the global lock, so it works on copies
    // taken under the list's lock, never inside it.
    std::vector<CDataLinkString> due;
    {
        std::lock_guard<std::recursive_mutex> g(mutex);
        for (const auto& s : strings) {
            if (DataLinkSendCondition(s->condition, flags, outputs))
                due.push_back(*s);
        }
    }
    for (const CDataLinkString& s : due) {
        FormatResultString(s.expression.format, text, product, image, s.expression.zeroPad,
                           s.expression.errorMode, 0, s.xml == 1 ? 1 : 0, s.id);
    }
}

// ---- the latest result text ----

namespace {

constexpr int kLatestTextWaitMs = 500;

struct LatestText {
    int32_t semaphore = -1;
    int32_t event = -1;
    CZORString text;
};

LatestText& Latest() {
    static LatestText latest;
    return latest;
}

std::once_flag g_latestOnce;

// The semaphore and event counter exist once, whoever asks first.
LatestText& LatestObjects() {
    std::call_once(g_latestOnce, [] {
        Latest().semaphore = KSCreateSemaphore();
        Latest().event = KSCreateEventCounter();
    });
    return Latest();
}

} // namespace

void InitDataLinkResult() {
    LatestObjects();
    if (KSTakeSemaphore(Latest().semaphore, kLatestTextWaitMs) == 0) {
        Latest().text.Empty();
        KSGiveSemaphore(Latest().semaphore);
    }
}

int GetLastDataLinkString(CZORString& text) {
    if (KSTakeSemaphore(LatestObjects().semaphore, kLatestTextWaitMs) != 0) {
        text.Empty();
        return -4;
    }
    text = Latest().text;
    KSGiveSemaphore(Latest().semaphore);
    return 0;
}

namespace {

// Every non-empty result text in the order of its inspection, for the Data Link sessions:
// each session reads on from its own position, so overlapping results are not lost to a
// session that is briefly late. Bounded by count and bytes: a session that stops reading
// falls behind the oldest text and loses what was dropped, counted, while the inspection
// thread never waits for it. The lock is held only for copies, never across I/O.
constexpr size_t kBacklogTexts = 4096;
constexpr size_t kBacklogBytes = 16u << 20;

struct Backlog {
    std::mutex mutex;
    std::deque<std::string> texts;
    uint64_t firstSeq = 0; // sequence number of texts.front()
    size_t bytes = 0;
};

Backlog& TheBacklog() {
    static Backlog backlog;
    return backlog;
}

std::atomic<uint64_t> g_lostTotal{0};

void AppendBacklog(const CZORString& text) {
    if (text.IsEmpty())
        return;
    Backlog& b = TheBacklog();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.texts.emplace_back(static_cast<const char*>(text), static_cast<size_t>(text.GetLength()));
    b.bytes += b.texts.back().size();
    while (b.texts.size() > 1 && (b.texts.size() > kBacklogTexts || b.bytes > kBacklogBytes)) {
        b.bytes -= b.texts.front().size();
        b.texts.pop_front();
        ++b.firstSeq;
    }
}

} // namespace

int StoreLastDataLinkString(const CZORString& text) {
    // The backlog takes the text even when the latest-text semaphore is busy: a reader of
    // the latest text must not cost a session its string.
    AppendBacklog(text);
    int result = -4;
    if (KSTakeSemaphore(LatestObjects().semaphore, kLatestTextWaitMs) == 0) {
        Latest().text = text;
        KSGiveSemaphore(Latest().semaphore);
        result = 0;
    }
    KSSignalEventCounter(Latest().event);
    return result;
}

uint64_t DataLinkBacklogEnd() {
    Backlog& b = TheBacklog();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.firstSeq + b.texts.size();
}

bool TakeDataLinkStrings(uint64_t& cursor, std::string& out, size_t maxBytes, uint64_t& lost) {
    Backlog& b = TheBacklog();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (cursor < b.firstSeq) {
        lost += b.firstSeq - cursor;
        g_lostTotal += b.firstSeq - cursor;
        cursor = b.firstSeq;
    }
    const uint64_t end = b.firstSeq + b.texts.size();
    while (cursor < end) {
        const std::string& t = b.texts[static_cast<size_t>(cursor - b.firstSeq)];
        if (!out.empty() && out.size() + t.size() > maxBytes)
            break;
        out += t;
        ++cursor;
    }
    return cursor < end;
}

uint64_t GetDataLinkLostTotal() {
    return g_lostTotal.load();
}

int GetDataLinkEvent() {
    return LatestObjects().event;
}

void SendDataLinkStrings(CDataLinkManager* manager, CProduct* product, CImage* image, uint32_t flags,
                         uint32_t outputs) {
    if (!product)
        return;
    CZORString text;
    if (manager)
        manager->Format(text, product, image, flags, outputs);
    StoreLastDataLinkString(text);
}

// ---- product command 'd' ----

namespace {

int ReplyRecord(TMState* session, const CDataLinkString& s) {
    MsgStreamReset(session->reply);
    s.Save(*session->reply);
    return SendResultReply(session) == 0 ? 0 : -3;
}

int RunDataLinkCommand(TMState* session, CDataLinkManager& m, CProduct*) {
    uint16_t id = 0;
    int letter = 0;
    if (const int r = ReadSubCommandHead(session, id, letter); r != 0)
        return r;
    // Replies go out after the list's lock is released: a send may wait for a slow client, and
    // nothing that may take the global lock runs under a module lock (foundation/os/LOCK_ORDER.md).
    switch (letter) {
    case 'A': {
        std::unique_ptr<CDataLinkString> s(new (std::nothrow) CDataLinkString);
        if (!s)
            return -2;
        uint16_t newId = 0;
        {
            std::lock_guard<std::recursive_mutex> g(m.mutex);
            s->id = newId = m.NewStringId();
            m.strings.push_back(std::move(s));
        }
        MsgStreamReset(session->reply);
        StreamWriteUChar(session->reply, 1);
        StreamWriteUShort(session->reply, newId);
        return SendResultReply(session) == 0 ? 0 : -3;
    }
    case 'C': {
        std::unique_ptr<CDataLinkString> s(new (std::nothrow) CDataLinkString);
        if (!s)
            return -2;
        if (const int r = s->Load(*session->request); r != 0)
            return r;
        std::lock_guard<std::recursive_mutex> g(m.mutex);
        m.strings.push_back(std::move(s));
        return 0;
    }
    case 'Q': {
        std::vector<CDataLinkString> copies;
        {
            std::lock_guard<std::recursive_mutex> g(m.mutex);
            copies.reserve(m.strings.size());
            for (const auto& s : m.strings)
                copies.push_back(*s);
        }
        for (const CDataLinkString& s : copies) {
            if (const int r = ReplyRecord(session, s); r != 0)
                return r;
        }
        return 0;
    }
    case 'S': {
        // Loaded aside first, so that a broken upload leaves the product's strings as they were.
        CDataLinkManager uploaded;
        if (const int r = uploaded.Load(*session->request); r != 0)
            return r;
        std::lock_guard<std::recursive_mutex> g(m.mutex);
        m.strings.swap(uploaded.strings);
        return 0;
    }
    case 'q': {
        CDataLinkString copy;
        {
            std::lock_guard<std::recursive_mutex> g(m.mutex);
            CDataLinkString* s = m.Find(id);
            if (!s)
                return -1;
            copy = *s;
        }
        return ReplyRecord(session, copy);
    }
    default:
        break;
    }
    std::lock_guard<std::recursive_mutex> g(m.mutex);
    switch (letter) {
    case 'R':
        for (auto it = m.strings.begin(); it != m.strings.end(); ++it) {
            if ((*it)->id == id) {
                m.strings.erase(it);
                return 0;
            }
        }
        return -1;
    case 'c':
        m.strings.clear();
        return 0;
    case 's': {
        CDataLinkString* s = m.Find(id);
        return s ? s->Load(*session->request) : -1;
    }
    default:
        return -1;
    }
}

} // namespace

int DataLinkManagerCommand(TMState* session) {
    return RunProductSubCommand(session, GetProductDataLinks, RunDataLinkCommand);
}
