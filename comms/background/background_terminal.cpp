/*
 * Runs a terminal session as a background stream. The start command builds a CBackgroundTerminal,
 * hangs it on the session, links it into a global list and stays in a loop until the session ends.
 * That loop polls for requests and, between them, sends due records and moves image transfers
 * along, so commands and streaming share one thread and change the terminal's fields in turn.
 * Other threads reach a terminal through the list and take image uses under the global lock. The
 * results semaphore is separate, is created on first need and serves callers outside any session.
 */
#include "comms/background/background_terminal.h"

#include "comms/background/background_context.h"
#include "comms/terminal/frame_deadline.h"
#include "comms/terminal/system_terminal.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/hooks/program_links.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port.h"
#include "foundation/port/port_api.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/sync/sync_controller.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr int kCyclePeriodMs = 500;
constexpr int kIdleSleepMs = 10;
constexpr int kSerialIdleMs = 30000;

CBackgroundTerminal* g_terminals = nullptr; // newest first, under the global lock
uint32_t g_nextNumber = 0;                  // under the global lock
std::atomic<int32_t> g_portBufferSize{kDefaultPortBufferSize};
// -1 until CreateResultsLock runs; the semaphore then stays for the rest of the program.
std::atomic<int32_t> g_resultsLock{-1};
std::atomic<int32_t> g_count{0};

CBackgroundTerminal* Terminal(TMState* s) {
    return s ? static_cast<CBackgroundTerminal*>(s->backgroundContext) : nullptr;
}

// Remaining request bytes, the message's closing CR not counted (the counts of the requests'
// optional values include it: "two bytes left" is one value byte here).
int Unread(CMsgStream* in) {
    // With "5 CR" left, Available gives 2 and the result is 1; with only the CR left it is 0. The
    // n > 0 test keeps a fully read message from giving -1.
    const int n = in->Available();
    const bool closed = in->Length() > 0 && in->Message()[in->Length() - 1] == CR;
    return closed && n > 0 ? n - 1 : n;
}

void CreateResultsLock() {
    // The test and the creation share one lock, so two threads arriving together cannot each
    // create a semaphore and wait on different ones.
    CGlobalLockGuard lock;
    if (g_resultsLock.load() < 0)
        g_resultsLock = KSCreateSemaphore();
}

// Builds and registers the terminal of a session: the number of transfer buffers in use before this
// one took its own, or -1 when something could not be allocated.
int CreateBackgroundTerminal(TMState* session, bool showInitial) {
    auto* t = new (std::nothrow) CBackgroundTerminal;
    if (!t)
        return -1;
    int users = 0;
    t->transferBuffer = AllocImageTransferBuffer(&users);
    if (!t->transferBuffer) {
        delete t;
        return -1;
    }
    t->session = session;
    t->showInitial = showInitial ? 1 : 0;
    t->holdFlag = t->showInitial;
    t->nextCycle = KSGetTicks();
    t->transfer.renderEnd = KSGetTicks();
    t->transfer.statsReset = KSGetTicks();
    // Terminal() finds the object through this pointer, so it must be set before any command is
    // dispatched for the session.
    session->backgroundContext = t;
    CreateResultsLock();
    {
        // Linking comes after the buffer and session are filled in, because other threads can find
        // the terminal as soon as the lock is released. Numbers start at 1, since the counter is
        // raised before it is used.
        CGlobalLockGuard lock;
        t->number = ++g_nextNumber;
        t->next = g_terminals;
        g_terminals = t;
    }
    ++g_count;
    if (showInitial)
        SelectNextImage(*t, -2, true);
    return users;
}

// Undoes CreateBackgroundTerminal and does nothing for a session that has no terminal. The
// terminal leaves the global list before its memory is freed, so a lookup by number cannot meet a
// dead entry.
void DeleteBackgroundTerminal(TMState* session) {
    CBackgroundTerminal* t = Terminal(session);
    if (!t)
        return;
    DropShownImage(*t);
    // A session can end while still playing, without a '-' command; this gives back the request
    // that Play(true) made.
    if (t->playFlag)
        ChangePlayRequests(false);
    bool found = false;
    {
        CGlobalLockGuard lock;
        // Walks the links rather than the nodes, so removing the head needs no special case: p
        // then points at g_terminals itself.
        for (CBackgroundTerminal** p = &g_terminals; *p; p = &(*p)->next) {
            if (*p == t) {
                *p = t->next;
                found = true;
                break;
            }
        }
    }
    if (!found)
        std::fprintf(stderr, "Background terminal not in list\n");
    session->backgroundContext = nullptr;
    t->draw.SetOverlayBuffer(nullptr);
    FreeImageTransferBuffer(t->transferBuffer);
    delete t;
    --g_count;
}

// Idle time counts from the last completed request, not from the last record sent, so streaming
// alone does not keep a session alive. A network session with idleTimeout 0 or less has no limit;
// with 60000 it survives an idle time of 60000 and ends at 60001.
bool SessionGoesOn(TMState* s, int32_t lastActivity) {
    if (KSIsShuttingDown() || s->runState != TM_RUNNING || !PortIsConnected(s->port))
        return false;
    const int32_t idle = KSGetTicks() - lastActivity;
    if (s->networkSession)
        return !(s->idleTimeout > 0 && idle > s->idleTimeout);
    // A serial session gives its port up to another session after a long idle time.
    if (PortGetSessionNumber(s->port) != static_cast<int>(s->portIndex))
        return idle <= kSerialIdleMs;
    return true;
}

// One pass of streaming work. It sleeps only when nothing was sent, which keeps an idle loop from
// spinning while a busy one returns at once to poll for requests.
void BackgroundTerminalStep(CBackgroundTerminal& t) {
    bool sent = false;
    if (!GetCurrentCameraDriver()) {
        DropShownImage(t);
        KSSleep(kIdleSleepMs);
        return;
    }
    const int32_t now = KSGetTicks();
    if (now - t.nextCycle >= 0) {
        // Counted from now, not from the missed due time, so a late cycle is not followed by a
        // burst. Due at 1000 but run at 1700, the next falls at 2200.
        t.nextCycle = now + kCyclePeriodMs;
        const bool enabled = IsInspectionEnabled();
        // Enabled inspection forces full results in each cycle. Once it is disabled, the state is
        // still 1 for one more cycle, which sends the final results and then drops to 0 unless the
        // client is playing.
        if (enabled)
            t.resultsState = 1;
        if (t.resultsState == 1) {
            if (HasCycleSubscriptions(t)) {
                PortPutByte(t.session->port, CR);
                SendAllResults(t);
            }
            if (!enabled && !t.playFlag)
                t.resultsState = 0;
        } else {
            SendSystemRecords(t);
        }
        sent = true;
    }
    BackgroundImageStep(t, &sent);
    if (!sent)
        KSSleep(kIdleSleepMs);
}

void BackgroundTerminalLoop(TMState* s) {
    CBackgroundTerminal* t = Terminal(s);
    int32_t lastActivity = KSGetTicks();
    PortWriteString(s->port, "Background Terminal Driver\r\n?");
    PortFlush(s->port);
    MsgStreamReset(s->request);
    CFrameDeadline deadline;
    while (s->runState == TM_RUNNING) {
        const int r = MsgStreamReceive(s->request, s->port, 0);
        // Only network sessions are held to the frame deadline. The break skips the streaming
        // step, so nothing more is sent once it has expired.
        if (s->networkSession && deadline.Expired(s->request, r)) {
            s->runState = TM_END;
            break;
        }
        if (r == 0) {
            PortHoldOutput(s->port, true);
            PortPutByte(s->port, CR);
            PortPutByte(s->port, LF);
            int result;
            // A plain message is no command: a bare CR gets '?' as a sign of life, any other text
            // gets '!'.
            if (MsgStreamGetType(s->request) == MSG_TYPE_PLAIN)
                result = s->request->Length() > 0 && s->request->Message()[0] == CR ? 0 : 1;
            else
                result = DispatchTerminalCommand(s);
            PortPutByte(s->port, result != 0 ? '!' : '?');
            MsgStreamReset(s->request);
            PortHoldOutput(s->port, false);
            PortFlush(s->port);
            // Taken after the dispatch, so the time a long command needs does not count as idle.
            lastActivity = KSGetTicks();
        } else if (r == MSG_RECV_INCOMPLETE) {
            BackgroundTerminalStep(*t);
        } else {
            // A failed receive or send: a stalled or broken link. The records of the next cycle are
            // fresh; the session ends when the connection does.
            MsgStreamReset(s->request);
            PortResetStatus(s->port);
            BackgroundTerminalStep(*t);
        }
        if (!SessionGoesOn(s, lastActivity))
            s->runState = TM_END;
    }
}

// Starts the terminal and returns only after its loop has ended, which is why the reply is sent
// here first. The optional byte says whether to show an image at once and defaults to yes. The
// reply holds the count of buffers already in use, then the terminal's number; on failure it holds
// only -1, which travels as 255.
int StartBackgroundTerminal(TMState* s) {
    CMsgStream* in = s->request;
    bool flag = true;
    if (Unread(in) >= 1)
        flag = StreamReadChar(in) != 0;
    const int answer = CreateBackgroundTerminal(s, flag);
    StreamWriteUChar(s->reply, uint8_t(answer));
    if (answer >= 0)
        StreamWriteInt(s->reply, int32_t(Terminal(s)->number));
    MsgStreamSendReply(s->reply, s->peer ? s->peer : s->port, 5000);
    if (answer < 0)
        return 1;
    // The command's answer was held for one write; the stream goes out record by record.
    PortHoldOutput(s->port, false);
    PortFlush(s->port);
    s->port->SetSendBufferSize(g_portBufferSize.load());
    const int readTimeout = s->port->GetReadTimeout();
    BackgroundTerminalLoop(s);
    s->port->SetReadTimeout(readTimeout);
    DeleteBackgroundTerminal(s);
    return 0;
}

// ---- Subscriptions ----

int ListOfCode(int code) {
    // Codes that keep a list of product and id pairs. The others give -1 and are left to
    // Subscribe, which treats them as plain counters or refuses them.
    switch (code) {
    case 0: return BG_LIST_0;
    case 1: return BG_LIST_1;
    case 2: return BG_LIST_2;
    case 6: return BG_LIST_6;
    case 7: return BG_LIST_7;
    case 14: return BG_LIST_14;
    case 15: return BG_LIST_15;
    default: return -1;
    }
}

bool IsCounterCode(int code) {
    switch (code) {
    case 4: case 5: case 8: case 9: case 10: case 11: case 12: case 13: case 17: case 18: case 19: case 20:
        return true;
    default:
        return false;
    }
}

// Repeating a subscription raises its reference count instead of adding an entry, so it takes as
// many removals as additions to end it. All four key fields must match.
int AddToList(std::vector<BgSubscription>& list, int16_t product, int16_t id, int16_t code, int8_t kind = 0) {
    for (BgSubscription& e : list) {
        if (e.product == product && e.id == id && e.code == code && e.kind == kind) {
            ++e.refs;
            return 0;
        }
    }
    list.push_back({id, product, code, 1, kind});
    return 0;
}

// Returns 1 when no entry matches, which the client sees as a refused command.
int RemoveFromList(std::vector<BgSubscription>& list, int16_t product, int16_t id, int16_t code, int8_t kind = 0) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->product == product && it->id == id && it->code == code && it->kind == kind) {
            if (--it->refs <= 0)
                list.erase(it);
            return 0;
        }
    }
    return 1;
}

int Subscribe(CBackgroundTerminal& t, CMsgStream* in, bool add) {
    const int16_t product = StreamReadShort(in);
    int16_t id = StreamReadShort(in);
    const int code = StreamReadChar(in);
    const int list = ListOfCode(code);
    if (list >= 0) {
        // These codes ignore the id, so it is fixed at -1 to make requests meet in one entry.
        // Adding code 0 for product 3 with ids 5 and 9 gives one entry with two references, and a
        // removal with either id matches it.
        if (code == 0 || code == 6 || code == 14)
            id = -1;
        return add ? AddToList(t.lists[list], product, id, int16_t(code))
                   : RemoveFromList(t.lists[list], product, id, int16_t(code));
    }
    // Here the id is an index from 0 to 8 and the product is read but unused. spaceTotal stays the
    // sum of spaceCounters, so the two must change together.
    if (code == 16) {
        if (id < 0 || id > 8)
            return 1;
        if (add) {
            ++t.spaceTotal;
            ++t.spaceCounters[id];
            return 0;
        }
        if (t.spaceCounters[id] <= 0)
            return 1;
        --t.spaceTotal;
        --t.spaceCounters[id];
        return 0;
    }
    if (!IsCounterCode(code))
        return 1;
    if (add) {
        ++t.counters[code];
        return 0;
    }
    // Refusing an unmatched removal keeps the counter from going negative.
    if (t.counters[code] <= 0)
        return 1;
    --t.counters[code];
    return 0;
}

// Clears the record and marking subscriptions and the space ranges. The image window and play
// state are left as they are; 'D' 'I' and '-' end those.
void RemoveAll(CBackgroundTerminal& t) {
    for (auto& list : t.lists)
        list.clear();
    std::fill(std::begin(t.counters), std::end(t.counters), 0);
    t.spaceTotal = 0;
    std::fill(std::begin(t.spaceCounters), std::end(t.spaceCounters), 0);
    std::fill(std::begin(t.spaceStart), std::end(t.spaceStart), 0);
    std::fill(std::begin(t.spaceCount), std::end(t.spaceCount), 0);
}

// With a value it sets the send buffer size, without one it replies with the current size. The
// size is shared by all sessions and read when a terminal starts, so a change affects only
// terminals started later.
int PortBufferCommand(TMState* s) {
    CMsgStream* in = s->request;
    if (Unread(in) >= 1) {
        const int32_t size = StreamReadInt(in);
        if (size < kMinPortBufferSize || size > kMaxPortBufferSize)
            return 1;
        g_portBufferSize = size;
        return 0;
    }
    StreamWriteInt(s->reply, g_portBufferSize.load());
    MsgStreamSendReply(s->reply, s->peer ? s->peer : s->port, 10000);
    return 0;
}

int Play(CBackgroundTerminal& t, bool on) {
    if (on) {
        // Refusing a repeated start or stop keeps each terminal to at most one play request, so
        // the shared count stays balanced.
        if (t.playFlag)
            return 1;
        ChangePlayRequests(true);
        t.playFlag = 1;
        // From the idle state the first full cycle comes one period later; if results are already
        // flowing, their schedule is kept.
        if (t.resultsState == 0)
            t.nextCycle = KSGetTicks() + kCyclePeriodMs;
        t.resultsState = 1;
        t.imageState = 1;
        return 0;
    }
    if (!t.playFlag)
        return 1;
    ChangePlayRequests(false);
    t.playFlag = 0;
    t.resultsState = 2;
    // The condition groups as (no transfer or no window) ? 0 : 2, so 2 is chosen only when a
    // transfer is under way for a subscribed window.
    t.imageState = t.transfer.state == 0 || !t.windowSubscribed ? 0 : 2;
    return 0;
}

// A non-negative id is turned into a slot with a use added, held just until the selection is done.
// Negative values go to SelectNextImage unchanged, as selectors like the -2 used at start. On
// success the client is told the id of the image now shown.
int ShowById(CBackgroundTerminal& t, int32_t id) {
    int request = id;
    if (id >= 0) {
        request = AddImageUseById(id);
        if (request < 0)
            return 1;
    }
    const bool shown = SelectNextImage(t, request, true);
    if (id >= 0)
        ReleaseImageSlotUse(request);
    if (!shown)
        return 1;
    SendControlInt(t, 1, t.transfer.imageId);
    return 0;
}

// Takes each lock and releases it at once: nothing is protected, the point is to return only after
// the current holders have finished. Without a matching product only the results lock is waited
// for.
int WaitForRenders(CBackgroundTerminal& t) {
    CProduct* product = FindProductByHandle(t.imageProduct);
    LockInspectionResults();
    if (product) {
        LockProduct(product, 1);
        UnlockProduct(product, 1);
        ReleaseProductRef(product);
    }
    UnlockInspectionResults();
    return 0;
}

int TerminalCommand(CBackgroundTerminal& t, TMState* s, char letter) {
    CMsgStream* in = s->request;
    switch (letter) {
    case 'A':
    case 'D': {
        const bool add = letter == 'A';
        const char what = char(StreamReadByte(in));
        if (what == 'H')
            return Subscribe(t, in, add);
        if (what == 'A' && !add) {
            RemoveAll(t);
            return 0;
        }
        if (what == 'G') {
            const int16_t product = StreamReadShort(in);
            const int16_t sensor = StreamReadShort(in);
            const int8_t kind = StreamReadChar(in);
            return add ? AddToList(t.lists[BG_LIST_MARKING], product, sensor, 0, kind)
                       : RemoveFromList(t.lists[BG_LIST_MARKING], product, sensor, 0, kind);
        }
        if (what == 'I' && !add) {
            t.windowSubscribed = 0;
            return 0;
        }
        if (what == 'I') {
            int16_t w[4];
            for (int16_t& v : w)
                v = StreamReadShort(in);
            uint8_t dx = 0, dy = 0, refine = 1;
            // The tail is told apart by its length: three bytes are dx, dy and refine, two are dx
            // and dy, and a single byte is refine alone. Whatever is absent takes its default of
            // 0, 0 and 1.
            if (Unread(in) >= 2) {
                dx = StreamReadUChar(in);
                dy = StreamReadUChar(in);
            }
            if (Unread(in) >= 1)
                refine = StreamReadUChar(in);
            // Checked before anything is stored, so a refused window leaves the previous
            // subscription intact.
            if (w[0] < 0 || w[1] < 0 || w[2] < 0 || w[3] < 0)
                return 1;
            std::copy(w, w + 4, t.window);
            t.dx = dx;
            t.dy = dy;
            t.refine = refine;
            t.windowSubscribed = 1;
            // A transfer already under way is restarted so that it uses the new window, except in
            // one-shot mode.
            if (t.transfer.state != 0 && t.oneShot == 0)
                StartImageTransfer(t);
            return 0;
        }
        return 1;
    }
    case 'R': {
        const int32_t space = StreamReadInt(in);
        const int32_t start = StreamReadInt(in);
        const int32_t count = StreamReadInt(in);
        // An index outside 0 to 8 is ignored, yet the command still answers success.
        if (space >= 0 && space <= 8) {
            t.spaceStart[space] = start;
            t.spaceCount[space] = count;
        }
        return 0;
    }
    case 'H':
        // Sends one full set on request, only in state 0; otherwise the command succeeds without
        // sending.
        if (t.resultsState == 0)
            SendAllResults(t);
        return 0;
    case 'C':
        return 0;
    case '+':
        return Play(t, true);
    case '-':
        return Play(t, false);
    case 'I':
    case 'T':
        return ShowById(t, StreamReadInt(in));
    case 'n': {
        const int32_t a = StreamReadInt(in);
        const int32_t b = StreamReadInt(in);
        char name[201] = {};
        if (StreamReadUntil(in, name, sizeof name, '\r') < 0)
            return 1;
        return LoadAndShowFile(t, a, b, name);
    }
    case 'M':
        t.oneShot = StreamReadChar(in);
        t.fixedProduct = StreamReadChar(in);
        t.resultLow = StreamReadChar(in);
        t.resultHigh = StreamReadChar(in);
        t.selectionMode = StreamReadChar(in);
        return 0;
    case 'P':
        t.imageProduct = StreamReadShort(in);
        return 0;
    case 'Y':
        t.markingMode = StreamReadShort(in);
        // Only mode -10 carries the three further values; other modes leave the earlier ones in
        // place and must not read on.
        if (t.markingMode == -10) {
            t.markingFilter = StreamReadShort(in);
            t.markingLevel = StreamReadShort(in);
            t.markingSensor = StreamReadShort(in);
        }
        return 0;
    case 'F':
        t.refine = StreamReadUChar(in);
        return 0;
    case 't':
        t.colourPlanes = StreamReadUChar(in);
        return 0;
    case 'm':
        t.transfer.targetMs = StreamReadUInt(in);
        t.transfer.highestLevel = StreamReadUInt(in);
        t.transfer.renderSpacing = StreamReadUInt(in);
        return 0;
    case 'Z':
        // The value is read to consume it and is not used; the product waited for is the one set
        // by 'P'.
        StreamReadShort(in);
        return WaitForRenders(t);
    default:
        return 1;
    }
}

} // namespace

// Commands 'S' and 'b' work only before a terminal exists, the rest only while one does. Refusing
// 'S' inside a running terminal also prevents a second loop from nesting in the first.
int BackgroundTerminalCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return 1;
    const char letter = char(StreamReadByte(session->request));
    CBackgroundTerminal* t = Terminal(session);
    if (letter == 'S')
        return t ? 1 : StartBackgroundTerminal(session);
    if (letter == 'b')
        return t ? 1 : PortBufferCommand(session);
    if (!t)
        return 1;
    return TerminalCommand(*t, session, letter) == 0 ? 0 : 1;
}

// The use is added under the same lock that guards the list, so the terminal cannot be unlinked
// and freed between finding it and reading its slot. The caller owns that use and must release it.
int AcquireBackgroundTerminalImage(uint32_t number) {
    CGlobalLockGuard lock;
    for (CBackgroundTerminal* t = g_terminals; t; t = t->next) {
        if (t->number == number) {
            if (t->transfer.slot < 0)
                return -1;
            AddImageSlotUse(t->transfer.slot);
            return t->transfer.slot;
        }
    }
    return -1;
}

CImage* AcquireSessionBackgroundImage(TMState* session) {
    CBackgroundTerminal* t = Terminal(session);
    if (!t)
        return nullptr;
    CGlobalLockGuard lock;
    if (t->transfer.slot < 0)
        return nullptr;
    AddImageSlotUse(t->transfer.slot);
    return GetImageSlot(t->transfer.slot);
}

// The slot comes from the image, not from the session, so the right use is released even if the
// terminal has since moved to another image or ended.
void ReleaseSessionBackgroundImage(TMState*, CImage* image) {
    if (image)
        ReleaseImageSlotUse(image->m_slotIndex);
}

void LockInspectionResults() {
    // Callers may come before any terminal has been started, so the semaphore is created here if
    // needed.
    CreateResultsLock();
    KSTakeSemaphore(g_resultsLock.load(), -1);
}

// Must follow LockInspectionResults, which makes sure the semaphore exists; this call does not
// create it.
void UnlockInspectionResults() {
    KSGiveSemaphore(g_resultsLock.load());
}

int CountBackgroundTerminals() {
    return g_count.load();
}
