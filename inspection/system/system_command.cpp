/*
 * Serves the 'Y' and 'd' command groups of a client session: system control, status, calibration
 * and small timing tests. A handler takes a letter from the session's request stream, reads its
 * arguments, checks access rights where the letter needs them, and hands the work to the sync
 * controller, transform list, flash store or OS layer. Answers with data are built in s->reply and
 * sent by ReplyAndReset, while the returned number tells the caller how the command ended. The
 * close and save codes are shared by all sessions, so they are copied in and out under the global
 * lock, and they live on in a parameter file. Functions of other modules are reached through a
 * table of links that may be unset.
 */
#include "inspection/system/system_command.h"
#include "foundation/hooks/program_links.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/base/zor_string.h"
#include "foundation/flash/flash_store.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/port/port_api.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/users/access_list.h"
#include "foundation/version/model_identity.h"
#include "foundation/version/version_info.h"
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/cmdgroup/command_group.h"
#include "inspection/dio/dio_settings.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sync/sync_controller.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Results of the handlers. kBad covers unreadable arguments as well as work that failed; kNotNow
// means the request was well formed but the present state refuses it, as with a lost trigger.
enum : int { kDone = 0, kBad = 1, kNoRight = 2, kNotNow = 4 };
constexpr char CR = '\r';

// Any link may be null, so each use tests its pointer first and falls back to a neutral answer,
// another action or kBad.
SystemCommandLinks g_links;
// Four characters and the terminator each. The contents count only once g_codesSet is true; until
// then EnsureCodes has still to put the defaults in.
char g_closeCode[5] = {};
char g_saveCode[5] = {};
bool g_codesSet = false;

// Puts the defaults in on first use and does nothing once codes were set, so loaded codes are not
// overwritten. It takes no lock itself: the caller must hold the global lock, as
// GetSystemCommandCodes does.
void EnsureCodes() {
    if (g_codesSet)
        return;
    std::memcpy(g_closeCode, kDefaultCloseCode, 5);
    std::memcpy(g_saveCode, kDefaultSaveCode, 5);
    g_codesSet = true;
}

// Exactly four letters or digits. This keeps quotes and CR out of a code, which matters because
// the file stores codes quoted and a client ends a code with CR. The cast is needed since isalnum
// is undefined for negative char values.
bool ValidCode(const char* code) {
    if (!code || std::strlen(code) != 4)
        return false;
    for (int i = 0; i < 4; ++i)
        if (!std::isalnum(static_cast<unsigned char>(code[i])))
            return false;
    return true;
}

// Turns the bool result into the 0 or -1 that the save hook returns.
int SaveCodesHook() {
    return SaveSystemCommandCodes() ? 0 : -1;
}

// Up to 4 characters up to CR, compared exactly.
bool ReadCode(CZorIStream* in, const char* expected) {
    // Zero-filled with one byte more than a code, so the text is terminated at whatever length the
    // CR arrives.
    char text[5] = {};
    int n = 0;
    for (;;) {
        char c = 0;
        if (in->ReadByte(&c) != 0 || in->GetLastCount() != 1)
            return false;
        if (c == CR)
            break;
        // A fifth character before CR fails at once and is never stored: with "AB12X" the 'X'
        // arrives when n is 4. A shorter text such as "AB1" gets through the loop and fails in the
        // comparison.
        if (n == 4)
            return false;
        text[n++] = c;
    }
    return std::strcmp(text, expected) == 0;
}

// Each session owns at most one hold, remembered in s->inspectionHold. The requests 1, 1, 0
// therefore add one hold and release one, which keeps the shared hold count balanced. Zero or a
// negative number releases.
int Hold(TMState* s) {
    int32_t n = 0;
    if (s->request->ReadInt(&n) != 0)
        return kBad;
    if (n > 0) {
        // Only taking a hold needs the right. Releasing works without it, so a session that has
        // lost its rights can still give back its own hold.
        if (!HasAccessRights(s, kRightRun))
            return kNoRight;
        if (!s->inspectionHold) {
            AddInspectionHold();
            s->inspectionHold = 1;
        }
    } else if (s->inspectionHold) {
        ReleaseInspectionHold();
        s->inspectionHold = 0;
    }
    return kDone;
}

// Without an argument the name is sent back, for which no right is asked; with one, the text up to
// CR becomes the new name.
int DeviceName(TMState* s) {
    CZorIStream* in = s->request;
    char first = 0;
    if (in->Peek(&first) != 0 || first == CR) {
        char name[kDeviceNameMax + 1];
        GetSensorName(name, sizeof name);
        StreamWriteString(s->reply, name);
        ReplyAndReset(s);
        return kDone;
    }
    if (!HasAccessRights(s, kRightDeviceName))
        return kNoRight;
    char name[kDeviceNameMax + 1] = {};
    in->ReadUntilChar(name, sizeof name, CR);
    s->settingsChanged = 1;
    return SetSensorName(name) == 0 ? kDone : kBad;
}

// Sub-commands on the transform list, chosen by a number. An unknown number, such as 5 or 9, is
// accepted and does nothing.
int Calibration(TMState* s) {
    if (!IsCalibrationAvailable())
        return kBad;
    CZorIStream* in = s->request;
    int16_t sub = 0;
    if (in->ReadShort(&sub) != 0)
        return kBad;
    CTransformList& list = GetTransformList();
    // The sub-commands that calibrate or alter the list in memory need the calibration right, and
    // writing it to file (10) needs the save right. Sending the list (3) or one transform (7)
    // needs neither. A new sub-command that alters the list must be added here, or it runs
    // unchecked.
    bool needsRight = sub == 1 || sub == 2 || sub == 4 || sub == 6 || sub == 8 || sub == 11;
    if (needsRight && !HasAccessRights(s, kRightCalibrate))
        return kNoRight;
    if (sub == 10 && !HasAccessRights(s, kRightSave))
        return kNoRight;
    // Transform data goes to the session's peer port when there is one, otherwise to its own port.
    CPort* channel = s->peer ? s->peer : s->port;
    int16_t id = 0;
    switch (sub) {
    case 1:
        if (in->ReadShort(&id) != 0)
            return kBad;
        return list.CalibrateById(*s->reply, channel, id) ? kDone : kBad;
    case 2:
        return list.ReadAll(*in) ? kDone : kBad;
    case 3:
        return list.SendToChannel(*s->reply, channel) ? kDone : kBad;
    case 4:
        StreamWriteShort(s->reply, list.AddNewId());
        ReplyAndReset(s);
        return kDone;
    case 6:
        if (in->ReadShort(&id) != 0)
            return kBad;
        list.RemoveById(id);
        return kDone;
    case 7: {
        if (in->ReadShort(&id) != 0)
            return kBad;
        const CTransform& t = list.FindById(id);
        // FindById answers with the shared identity transform when the id is not in the list, so
        // the addresses are compared, not the contents. The client then gets -1 in place of a
        // transform record.
        if (&t == &GetIdentityTransform())
            StreamWriteShort(s->reply, -1);
        else
            const_cast<CTransform&>(t).Write(*s->reply);
        ReplyAndReset(s, 10000);
        return kDone;
    }
    case 8: {
        if (in->ReadShort(&id) != 0)
            return kBad;
        // Overwrites the transform with this id or appends a new one. The loop runs to the end, so
        // if two entries carry the same id the last one is taken.
        CTransform* target = nullptr;
        for (int i = 0; i < list.GetCount(); ++i)
            if (list.GetAt(i)->id == id)
                target = list.GetAt(i);
        if (!target) {
            int index = list.AddNew();
            if (index < 0)
                return kBad;
            target = list.GetAt(index);
            // The new entry takes the client's id, so later requests can find it under that
            // number.
            target->id = id;
        }
        return target->Read(*in) ? kDone : kBad;
    }
    case 10:
        return list.Save() == 0 ? kDone : kBad;
    case 11:
        return list.Load() == 0 ? kDone : kBad;
    default:
        return kDone;
    }
}

int Trigger(TMState* s) {
    if (!HasAccessRights(s, kRightRun))
        return kNoRight;
    // Read once, so that the check and the flag passed on below agree even if the setting changes
    // in between. With inspection enabled the flag is 1; with only play requests it is 0; with
    // neither, or with internal triggering, the command is refused.
    bool inspection = IsInspectionEnabled();
    if (GetTriggerMode() != TriggerExternal || (!inspection && !HasPlayRequests()))
        return kBad;
    // A trigger the camera refuses (still acquiring, held, or set-up failed) is counted as lost
    // there; the client is told so instead of waiting for a result that never comes.
    return TriggerInspection(inspection ? 1 : 0) < 0 ? kNotNow : kDone;
}

const char* CpuName(int32_t type) {
    static const char* const kNames[] = {"MC68EC030", "MC68030", "MC68360",    "MPC860",
                                         "X86",       "SH7750",  "TMS320C6415"};
    // The range test must match the seven names in the table. Other types, negative ones included,
    // are shown as "X86".
    return type >= 0 && type < 7 ? kNames[type] : "X86";
}

// Sends one text as a reply of its own, so a table printed with it reaches the client line by line
// and no buffer has to hold all of it.
void ReplyText(TMState* s, const char* text, int timeoutMs = 2000) {
    StreamWriteString(s->reply, text);
    ReplyAndReset(s, timeoutMs);
}

} // namespace

// Both codes are checked before either is copied, so one bad code leaves the old pair whole.
// ValidCode has proved a length of 4, so copying 5 bytes takes the terminator along.
bool SetSystemCommandCodes(const char* closeCode, const char* saveCode) {
    if (!ValidCode(closeCode) || !ValidCode(saveCode))
        return false;
    CGlobalLockGuard guard;
    std::memcpy(g_closeCode, closeCode, 5);
    std::memcpy(g_saveCode, saveCode, 5);
    g_codesSet = true;
    return true;
}

// Copies the pair under one lock, so the caller never sees a new close code beside an old save
// code. Both buffers must hold 5 bytes. Callers then compare or write their copies without the
// lock.
void GetSystemCommandCodes(char closeCode[5], char saveCode[5]) {
    CGlobalLockGuard guard;
    EnsureCodes();
    std::memcpy(closeCode, g_closeCode, 5);
    std::memcpy(saveCode, g_saveCode, 5);
}

// A missing file, a wrong stamp or an invalid code returns false and leaves the current codes as
// they are, which are the defaults if none were set.
bool LoadSystemCommandCodes() {
    static bool hooked = false;
    // Hooked before the file is opened, so the codes take part in later saves even if no file
    // exists yet. The static flag prevents a second registration, and a failed one is tried again
    // on the next call.
    if (!hooked)
        hooked = RegisterSaveHook(SaveCodesHook) == 0;
    CParamFileStream file;
    if (file.Open(kSystemCodesFile, CParamFileStream::Reading) != 0)
        return false;
    uint32_t stamp = 0;
    if (file.ReadUInt(&stamp) != 0 || stamp != kSystemCodesStamp)
        return false;
    CZORString closeCode = ReadQuotedString(file, 6);
    CZORString saveCode = ReadQuotedString(file, 6);
    return SetSystemCommandCodes(closeCode, saveCode);
}

bool SaveSystemCommandCodes() {
    // The copies are taken first, so the global lock is not held during the file writes.
    char closeCode[5], saveCode[5];
    GetSystemCommandCodes(closeCode, saveCode);
    CParamFileStream file;
    if (file.Open(kSystemCodesFile, CParamFileStream::Writing) != 0)
        return false;
    file.WriteUInt(kSystemCodesStamp);
    file.WriteString(QuoteString(closeCode));
    file.WriteString(QuoteString(saveCode));
    // The stream state is read before closing, and Close stands first in the condition so that it
    // runs even after a failed write. Success needs both.
    bool good = file.CZorOStream::IsGood();
    return file.Close() == 0 && good;
}

void SetSystemCommandLinks(const SystemCommandLinks& links) {
    g_links = links;
}

const SystemCommandLinks& GetSystemCommandLinks() {
    return g_links;
}

// The build stops here when the struct grows, as a reminder that each link also needs a
// PROGRAM_LINK line below.
static_assert(sizeof(SystemCommandLinks) == 6 * sizeof(void*), "a new link: declare it below");
PROGRAM_LINK("SystemCommandLinks.closeApplication", g_links.closeApplication);
PROGRAM_LINK("SystemCommandLinks.isEtherNetIpEnabled", g_links.isEtherNetIpEnabled);
PROGRAM_LINK("SystemCommandLinks.setEtherNetIpEnabled", g_links.setEtherNetIpEnabled);
PROGRAM_LINK("SystemCommandLinks.getSerialNumber", g_links.getSerialNumber);
PROGRAM_LINK("SystemCommandLinks.getHardwareRevision", g_links.getHardwareRevision);
PROGRAM_LINK("SystemCommandLinks.getStartedDriverId", g_links.getStartedDriverId);

void FormatVersionText(char* buffer, int length) {
    FormatVersionString(buffer, length);
}

// Writes one of two fixed layouts, the running state (full) or the hardware description. No field
// carries a name, so a client can only tell fields apart by position and width; changing the order
// or a type breaks existing clients.
void SendSystemStatus(TMState* s, bool full) {
    CZorOStream* out = s->reply;
    KSSystemInfo info{};
    KSGetSystemInfo(info);
    if (full) {
        StreamPutByte(out, GetRunMode() ? '+' : '-');
        StreamPutByte(out, GetTriggerMode() != TriggerExternal ? '+' : '-');
        StreamPutByte(out, '+');
        StreamWriteInt(out, GetTriggerPeriod());
        StreamWriteUChar(out, 0);
        StreamWriteInt(out, GetFlashFreeSpace());
        StreamWriteInt(out, KSGetTicks());
        StreamWriteShort(out, g_links.getStartedDriverId ? g_links.getStartedDriverId() : int16_t{-1});
        // Clients that ask for the status get whole sensor records next time.
        for (CProduct* p = WalkProductList(nullptr); p; p = WalkProductList(p)) {
            // The sensors form a ring, so the walk ends when the next one is the start again. A
            // lone sensor pointing to itself is visited once, and a product without sensors has a
            // null ring and is skipped.
            CSensor* ring = GetProductSensorRing(p);
            for (CSensor* x = ring; x; x = x->m_next == ring ? nullptr : x->m_next)
                x->m_fullData = 1;
        }
        CProduct* product = PeekInspectionProduct();
        StreamWriteShort(out, product ? static_cast<int16_t>(GetProductHandle(product)) : int16_t{-1});
    } else {
        const ModelIdentity& model = GetModelIdentity();
        StreamWriteUChar(out, static_cast<unsigned char>(info.cpuType));
        StreamWriteUShort(out, static_cast<uint16_t>(info.cpuClockMHz));
        StreamWriteUChar(out, info.fpuPresent);
        StreamWriteUInt(out, static_cast<uint32_t>(info.installedRam));
        StreamWriteInt(out, GetFlashSize());
        StreamWriteInt(out, 0);
        StreamWriteUShort(out, static_cast<uint16_t>(model.modelCode));
        StreamWriteUShort(out, static_cast<uint16_t>(model.imagerType));
    }
    ReplyAndReset(s);
}

void PrintThreadTable(TMState* s) {
    KSSystemInfo info{};
    KSGetSystemInfo(info);
    char line[200];
    std::snprintf(line, sizeof line, "CPU: %s @ %dMHz FPU: %s  Threads: %d/%d  Semaphores: %d/%d",
                  CpuName(info.cpuType), info.cpuClockMHz, info.fpuPresent ? "Yes" : "No", info.threadsInUse,
                  info.maxThreads, info.syncObjectsInUse, info.maxSyncObjects);
    ReplyText(s, line);
    // Whole megabytes, rounded down: 100,000,000 bytes are shown as 95 MB.
    std::snprintf(line, sizeof line, "Installed RAM: %d MB", info.installedRam / (1024 * 1024));
    ReplyText(s, line);
    ReplyText(
        s,
        "                                               Stack   Stack       Incremental   Total        Last");
    ReplyText(s, "   hTCB           Name        Status    PC     Size    Used        ThreadTime    "
                 "ThreadTime   SchedTime");
    // Slots that give no information are skipped, so the numbers in the first column can have
    // gaps. That number is the one the 't' letter takes as its argument.
    for (int32_t slot = 0; slot < KS_MAX_THREADS; ++slot) {
        KSThreadInfo t{};
        if (KSGetThreadInfo(slot, t) != 0)
            continue;
        // "%20.20s" both pads and cuts the name to 20 characters, which keeps the columns in line.
        std::snprintf(line, sizeof line, "%08x %20.20s   %2d   %08x  %5d   %5d        %9d    %9d    %9d",
                      static_cast<unsigned>(slot), t.name, t.state, t.programCounter, t.stackSize,
                      t.stackUsed, static_cast<int>(t.cpuTimeSinceLastQuery),
                      static_cast<int>(t.totalCpuTime), t.lastScheduled);
        ReplyText(s, line);
    }
}

void PrintIrqTable(TMState* s, int form) {
    ReplyText(
        s, "                                      Last Time  Last   Min    Ave    Max      Incr      Total");
    ReplyText(
        s, "IRQNumber     Name           Vector   Scheduled  Time   Time   Time   Time     Time      Time");
    // The emulated board reports no interrupts; the loop ends at the first index it refuses.
    for (int32_t i = 0; KSGetIrqInfo(i, nullptr, form) == 0; ++i) {
    }
}

// Case matters in the letters: 'P' sets the trigger period and 'p' the trigger mode, 'Q' and 'q'
// send the two status layouts. Rights are mostly checked before arguments are read, so a refused
// client learns nothing about whether its arguments were valid. Some letters answer a bare query
// without a right and ask for one only when an argument follows.
int SystemCommand(TMState* s) {
    char letter = 0;
    if (!ReadGroupLetter(s, letter))
        return kBad;
    CZorIStream* in = s->request;
    switch (letter) {
    case '+':
    case '-':
        if (!HasAccessRights(s, kRightRun))
            return kNoRight;
        // The command must end right after the sign, so text following it cannot switch the run
        // mode.
        if (!ReadCr(in))
            return kBad;
        SetRunMode(letter == '+');
        return kDone;
    case 'A':
        if (!HasAccessRights(s, kRightSave))
            return kNoRight;
        return MaySaveSettings() ? kDone : kNotNow;
    case 'C':
        StreamWriteUChar(s->reply, s->settingsChanged);
        ReplyAndReset(s);
        return kDone;
    case 'F':
        StreamWriteChar(s->reply, IsFlashReady() != 0 ? 1 : 0);
        StreamWriteInt(s->reply, GetSaveStateWord0());
        StreamWriteInt(s->reply, GetSaveStateWord1());
        StreamWriteInt(s->reply, GetSaveStateWord2());
        ReplyAndReset(s);
        return kDone;
    case 'I':
        return Trigger(s);
    case 'L':
        return Hold(s);
    case 'M': {
        char sub = 0;
        if (in->ReadByte(&sub) != 0 || in->GetLastCount() != 1)
            return kBad;
        if (sub == 'H') {
            // An optional number is read and dropped to clear it from the request. The text goes
            // straight to the port, not through s->reply.
            char next = 0;
            uint32_t ignored = 0;
            if (in->Peek(&next) == 0 && next != CR)
                in->ReadUInt(&ignored);
            PortWriteString(s->port, "DBMallocQuery not available\r\n");
            return kDone;
        }
        if (sub == 'Q') {
            StreamWriteUInt(s->reply, 0);
            StreamWriteUInt(s->reply, 0);
            ReplyAndReset(s, 1000);
            return kDone;
        }
        return kBad;
    }
    case 'N':
        return DeviceName(s);
    case 'P': {
        if (!HasAccessRights(s, kRightTriggerSettings))
            return kNoRight;
        int32_t period = 0;
        // PeriodFastest, -2, is the lowest value with a meaning, so -2, -1, 0 and positive periods
        // pass while -3 is refused. The CR must follow the number.
        if (in->ReadInt(&period) != 0 || !ReadCr(in) || period < PeriodFastest)
            return kBad;
        SetTriggerPeriod(period);
        s->settingsChanged = 1;
        return kDone;
    }
    case 'Q':
        SendSystemStatus(s, true);
        return kDone;
    case 'R': {
        if (!HasAccessRights(s, kRightClose))
            return kNoRight;
        char closeCode[5], saveCode[5];
        GetSystemCommandCodes(closeCode, saveCode);
        if (ReadCode(in, closeCode)) {
            // A set link takes the place of the shutdown request; the two are never both run.
            if (g_links.closeApplication)
                g_links.closeApplication();
            else
                KSRequestShutdown();
        }
        return kBad; // answered so in every case
    }
    case 'S': {
        if (!HasAccessRights(s, kRightSave))
            return kNoRight;
        char closeCode[5], saveCode[5];
        GetSystemCommandCodes(closeCode, saveCode);
        // The code is compared first, so a wrong one starts no save. kDone says only that the save
        // has started; 's' is the letter that reports progress.
        return ReadCode(in, saveCode) && StartApplicationSave() == 0 ? kDone : kBad;
    }
    case 'U':
        return Calibration(s);
    case 'V': {
        const CVersionInfo& v = GetVersionInfo();
        StreamWriteUChar(s->reply, v.releaseKind);
        StreamWriteUChar(s->reply, v.major);
        StreamWriteUChar(s->reply, v.minor);
        StreamWriteUChar(s->reply, v.sub);
        StreamWriteUShort(s->reply, v.kindNumber);
        StreamWriteUInt(s->reply, v.buildStamp);
        StreamWriteUChar(s->reply, IsColorCcdKind(GetModelIdentity()) ? 1 : 0);
        StreamWriteUInt(s->reply, g_links.getHardwareRevision ? g_links.getHardwareRevision() : 0);
        StreamWriteUInt(s->reply, IsSyncControllerStarted() ? 1 : 0);
        ReplyAndReset(s);
        return kDone;
    }
    case 'e': {
        char next = 0;
        // The bare letter queries the state, and an absent link reads as disabled. With a number
        // it becomes a setting that needs the right, and there an absent link gives kBad.
        if (in->Peek(&next) != 0 || next == CR) {
            StreamWriteUInt(s->reply, g_links.isEtherNetIpEnabled && g_links.isEtherNetIpEnabled() ? 1 : 0);
            ReplyAndReset(s);
            return kDone;
        }
        if (!HasAccessRights(s, kRightDigitalIoSettings))
            return kNoRight;
        uint32_t value = 0;
        if (in->ReadUInt(&value) != 0 || !g_links.setEtherNetIpEnabled)
            return kBad;
        g_links.setEtherNetIpEnabled(value);
        s->settingsChanged = 1;
        return kDone;
    }
    case 'f': {
        FlashStatus st{};
        GetFlashStatus(&st);
        CZorOStream* out = s->reply;
        StreamWriteUInt(out, static_cast<uint32_t>(st.drive));
        StreamWriteInt(out, st.flashSize);
        StreamWriteUInt(out, static_cast<uint32_t>(st.zero));
        StreamWriteUInt(out, static_cast<uint32_t>(st.eraseCount));
        StreamWriteUInt(out, static_cast<uint32_t>(st.mountResult));
        StreamWriteUInt(out, static_cast<uint32_t>(st.total));
        StreamWriteUInt(out, static_cast<uint32_t>(st.used));
        StreamWriteInt(out, IsFlashReady() != 0 ? 1 : 0);
        StreamWriteUInt(out, static_cast<uint32_t>(st.free));
        StreamWriteUInt(out, static_cast<uint32_t>(st.bad));
        StreamWriteUInt(out, static_cast<uint32_t>(st.descriptorBytes));
        // The last byte is forced to zero because StreamWriteString needs a terminated text,
        // whatever the flash layer filled in.
        st.version[sizeof st.version - 1] = '\0';
        StreamWriteString(out, st.version);
        StreamPutByte(out, CR);
        ReplyAndReset(s);
        return kDone;
    }
    case 'i': {
        // Stays 0 when the client gives no form.
        unsigned char form = 0;
        char next = 0;
        if (in->Peek(&next) == 0 && next != CR)
            in->ReadUChar(&form);
        PrintIrqTable(s, form);
        return kDone;
    }
    case 'n': {
        // Accepts an optional number without effect and succeeds even when it cannot be read.
        int32_t ignored = 0;
        in->ReadInt(&ignored);
        return kDone;
    }
    case 'p': {
        if (!HasAccessRights(s, kRightTriggerSettings))
            return kNoRight;
        char mode = 0;
        if (in->ReadByte(&mode) != 0 || (mode != '+' && mode != '-'))
            return kBad;
        SetTriggerMode(mode == '+' ? TriggerInternal : TriggerExternal);
        s->settingsChanged = 1;
        return kDone;
    }
    case 'q':
        SendSystemStatus(s, false);
        return kDone;
    case 's': {
        int32_t state = 0;
        double progress = 0;
        GetSaveProgress(&state, &progress);
        StreamWriteInt(s->reply, state);
        StreamWriteDouble(s->reply, progress);
        ReplyAndReset(s, 1000);
        return kDone;
    }
    case 't': {
        char next = 0;
        // A missing, unreadable or negative number skips the block below and prints the table of
        // all threads instead.
        int32_t thread = -1;
        if (in->Peek(&next) == 0 && next != CR && in->ReadInt(&thread) == 0 && thread >= 0) {
            // Stopping another thread can stall the camera as closing it would.
            if (!HasAccessRights(s, kRightClose))
                return kNoRight;
            // The session's own thread is never suspended: nothing would resume it.
            const bool other = thread != KSGetThreadId();
            // The thread stands still while its debug list is walked, so it cannot change the list
            // meanwhile. There must be no return between here and the resume, or the thread stays
            // suspended. It also waits while each line is sent, so a slow client prolongs the
            // stop.
            if (other)
                KSSuspendThread(thread);
            for (KSDebugRecord* r = KSGetThreadDebugList(thread); r; r = r->next) {
                char line[300];
                std::snprintf(line, sizeof line, "%s:%d '%s'", r->file ? r->file : "", r->line,
                              r->message ? r->message : "");
                ReplyText(s, line, 10000);
            }
            if (other)
                KSResumeThread(thread);
            return kDone;
        }
        PrintThreadTable(s);
        return kDone;
    }
    case 'v': {
        int32_t serial = 0;
        if (g_links.getSerialNumber && g_links.getSerialNumber(&serial)) {
            char text[32];
            // At least five digits, with leading zeros: 42 is sent as "00042". Without a link or a
            // serial number the reply goes out with no text.
            std::snprintf(text, sizeof text, "%s%05d", "", serial);
            StreamWriteString(s->reply, text);
        }
        ReplyAndReset(s);
        return kDone;
    }
    default:
        return kBad;
    }
}

// Binds each group letter to its handler; a null registrar registers nothing.
void RegisterInspectionCommandGroups(CommandGroupRegistrar registerGroup) {
    if (!registerGroup)
        return;
    registerGroup('Y', SystemCommand);
    registerGroup('D', DigitalIoCommand);
    registerGroup('d', BenchmarkCommand);
}

// Small measurements for the 'd' group. Times are differences of KSGetThreadRunTime, cut to 32
// bits for the reply.
int BenchmarkCommand(TMState* s) {
    char letter = 0;
    if (!ReadGroupLetter(s, letter))
        return kBad;
    CZorIStream* in = s->request;
    char line[120];
    switch (letter) {
    case '1': {
        // Room for 32 lines at most; each label and value pair goes out as its own reply.
        AcquisitionStateLine lines[32];
        int n = GetAcquisitionStateLines(lines, 32);
        for (int i = 0; i < n; ++i) {
            StreamWriteString(s->reply, lines[i].label);
            StreamWriteInt(s->reply, lines[i].value);
            ReplyAndReset(s);
        }
        return kDone;
    }
    case '2': {
        // The figure includes the loop itself and the closing call that reads the end time.
        uint64_t start = KSGetThreadRunTime();
        for (int i = 0; i < 1000; ++i)
            KSGetThreadRunTime();
        StreamWriteString(s->reply, "TotalTime for 1,000 calls to KSGetThreadRunTime = ");
        StreamWriteInt(s->reply, static_cast<int32_t>(KSGetThreadRunTime() - start));
        ReplyAndReset(s);
        return kDone;
    }
    case '3':
    case '4': {
        int32_t size = 0;
        in->ReadInt(&size);
        // Clamped to 1 to 10000, so a missing number or 0 measures 1 byte and 20000 measures
        // 10000.
        size = size < 1 ? 1 : size > 10000 ? 10000 : size;
        if (letter == '3') {
            uint64_t start = KSGetThreadRunTime();
            for (int i = 0; i < 1000; ++i) {
                // The volatile pointer forces a real store and load, which keeps the compiler from
                // removing the malloc and free pair and timing an empty loop.
                void* volatile block = std::malloc(static_cast<size_t>(size));
                std::free(block);
            }
            int32_t total = static_cast<int32_t>(KSGetThreadRunTime() - start);
            std::snprintf(line, sizeof line, "Malloc and Free of size %d", size);
            ReplyText(s, line);
            std::snprintf(line, sizeof line, "TotalTime for 1,000 iterations = %d", total);
            ReplyText(s, line);
            return kDone;
        }
        // Allocated before the clock starts, so the array is not part of the result. If it cannot
        // be had, the command ends without any text.
        void** blocks = new (std::nothrow) void*[1000];
        if (!blocks)
            return kDone;
        uint64_t start = KSGetThreadRunTime();
        // Here all 1000 blocks are held at once, up to 10,000,000 bytes, unlike letter '3', which
        // can reuse the same block each time. A failed malloc stores null, which free accepts.
        for (int i = 0; i < 1000; ++i)
            blocks[i] = std::malloc(static_cast<size_t>(size));
        uint64_t mid = KSGetThreadRunTime();
        for (int i = 0; i < 1000; ++i)
            std::free(blocks[i]);
        uint64_t end = KSGetThreadRunTime();
        delete[] blocks;
        std::snprintf(line, sizeof line, "Malloc and Free of size %d, Hold all data", size);
        ReplyText(s, line);
        std::snprintf(line, sizeof line, "TotalTime for 1,000 mallocs = %d",
                      static_cast<int32_t>(mid - start));
        ReplyText(s, line);
        std::snprintf(line, sizeof line, "TotalTime for 1,000 frees = %d", static_cast<int32_t>(end - mid));
        ReplyText(s, line);
        return kDone;
    }
    default:
        return kBad;
    }
}
