/*
 * Saves, loads and resets the digital I/O settings and answers the terminal commands for them.
 * DigitalIoCommand reads one letter, answers queries directly and hands changing letters to Change
 * once the access right is checked. The settings themselves are reached through the getters and
 * setters of the line and event code; only the line and function names are kept here. Saving
 * writes a fixed sequence of values that loading reads back in the same order, so the two
 * functions must change together.
 */
#include "inspection/dio/dio_settings.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/base/zor_string.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/users/access_list.h"
#include "inspection/cmdgroup/command_group.h"
#include "inspection/dio/digital_io.h"
#include "inspection/dio/dio_events.h"
#include "inspection/sync/sync_controller.h"

#include <string>
#include <vector>

namespace {

constexpr int32_t kDefaultInputFunctions[kMaxDigitalLines] = {0, 1, 16, 17, -1, -1, -1, -1, 0, 0, 0, 0};
// Indexed by channel: channels 4 to 7 get functions 3, 4, 8 and 16, the bit numbers of OutPass,
// OutFail, OutBusy and OutProduct0.
constexpr int32_t kDefaultOutputFunctions[kMaxOutputChannels] = {-1, -1, -1, -1, 3, 4, 8, 16, 0, 0,
                                                                 0,  0,  0,  0,  0, 0, 0, 0,  0};
constexpr int32_t kHistoryWindowUs = 3000000;
constexpr int32_t kHistoryMax = 100;

// Names kept only for clients; under the global lock.
std::string g_lineNames[kLineNameCount];
std::string g_functionNames[kFunctionNameCount];

int SaveHook() {
    return SaveDigitalIoSettings() != 0 ? -1 : 0;
}

// ---- Terminal helpers ----

enum : int { kDone = 0, kBad = 1, kNoRight = 2 };

// Sends the counts and the present state as one reply. The values carry no names, so a new order
// or type changes what clients read. The two 64s are the widths of the input and output function
// words.
void WriteStatus(TMState* s) {
    CZorOStream* out = s->reply;
    StreamWriteUInt(out, static_cast<uint32_t>(GetDigitalLineCount()));
    StreamWriteUInt(out, static_cast<uint32_t>(GetOutputChannelCount()));
    StreamWriteUInt(out, kMaxDigitalLines);
    StreamWriteUInt(out, 64);
    StreamWriteUInt(out, 64);
    StreamWriteUInt(out, GetInputPolarity());
    StreamWriteUInt(out, GetInputLineStates());
    StreamWriteUInt64(out, GetDigitalInputFlags());
    StreamWriteUInt(out, GetOutputPolarity());
    StreamWriteUInt(out, GetOutputLineStates());
    StreamWriteUInt64(out, GetOutputFunctionState());
    StreamWriteUInt(out, GetRawInputs());
    ReplyAndReset(s);
}

// Sends the short status and then many small replies in a fixed order. A board with 4 lines and 4
// channels gives 20: 1 status, 12 for edge times, filters and input functions, 4 for output
// functions, and one each for encoder mode, encoder settings and forced outputs.
void WriteFullStatus(TMState* s) {
    WriteStatus(s);
    CZorOStream* out = s->reply;
    int32_t lines = GetDigitalLineCount();
    for (int32_t n = 0; n < lines; ++n) {
        uint16_t rise = 0;
        uint16_t fall = 0;
        GetLineEdgeTimes(n, &rise, &fall);
        StreamWriteUShort(out, rise);
        StreamWriteUShort(out, fall);
        ReplyAndReset(s);
    }
    for (int32_t n = 0; n < lines; ++n) {
        StreamWriteUInt(out, static_cast<uint32_t>(GetLineFilter(n)));
        ReplyAndReset(s);
    }
    for (int32_t n = 0; n < lines; ++n) {
        StreamWriteInt(out, GetInputLineFunction(n));
        ReplyAndReset(s);
    }
    for (int32_t c = 0; c < GetOutputChannelCount(); ++c) {
        StreamWriteInt(out, GetOutputLineFunction(c));
        ReplyAndReset(s);
    }
    StreamWriteUInt(out, static_cast<uint32_t>(GetEncoderMode()));
    ReplyAndReset(s);
    uint32_t a = 0;
    uint32_t b = 0;
    GetEncoderSettings(&a, &b);
    StreamWriteUInt(out, 1);
    StreamWriteUInt(out, a);
    StreamWriteUInt(out, b);
    ReplyAndReset(s);
    StreamWriteUInt(out, GetOutputForceMask());
    StreamWriteUInt(out, GetForcedOutputValues());
    ReplyAndReset(s);
}

// Takes a window in microseconds; zero or less means kHistoryWindowUs, three seconds. The number
// of records goes out first, then one reply for each record, at most kHistoryMax.
int History(TMState* s) {
    int32_t window = 0;
    if (s->request->ReadInt(&window) != 0)
        return kBad;
    if (window <= 0)
        window = kHistoryWindowUs;
    uint64_t now = IoLogMicroseconds();
    // The subtraction is unsigned, so it is cut off at 0: with now at 1000000 and a window of
    // 3000000 it would otherwise wrap to a huge start time.
    uint64_t from = now > static_cast<uint64_t>(window) ? now - static_cast<uint64_t>(window) : 0;
    IoLogRecord records[kHistoryMax];
    int32_t n = CopyIoLogSince(from, kHistoryMax, records);
    StreamWriteUInt(s->reply, static_cast<uint32_t>(n));
    ReplyAndReset(s);
    // The log is copied newest first; counting down sends the oldest first.
    for (int32_t i = n - 1; i >= 0; --i) {
        const IoLogRecord& r = records[i];
        StreamWriteUInt64(s->reply, r.timeUs);
        StreamWriteUInt(s->reply, r.inputs);
        StreamWriteUInt(s->reply, r.outputs);
        StreamWriteUInt64(s->reply, r.inputFlags);
        StreamWriteUInt64(s->reply, r.outputFunctions);
        ReplyAndReset(s);
    }
    return kDone;
}

// Capitals work on line names, small letters on function names: Q and q list them, S and s set
// one. Listing needs no right, so the right is checked here and not in DigitalIoCommand.
int Names(TMState* s) {
    CZorIStream* in = s->request;
    char sub = 0;
    if (in->ReadByte(&sub) != 0 || in->GetLastCount() != 1)
        return kBad;
    if (sub == 'Q' || sub == 'q') {
        int32_t count = sub == 'Q' ? kLineNameCount : kFunctionNameCount;
        for (int32_t i = 0; i < count; ++i) {
            StreamWriteInt(s->reply, i);
            StreamWriteString(s->reply, QuoteString(sub == 'Q' ? GetIoLineName(i) : GetIoFunctionName(i)));
            ReplyAndReset(s);
        }
        return kDone;
    }
    if (sub != 'S' && sub != 's')
        return kBad;
    if (!HasAccessRights(s, kRightDigitalIo))
        return kNoRight;
    int32_t index = -1;
    if (in->ReadInt(&index) != 0)
        return kBad;
    int32_t count = sub == 'S' ? kLineNameCount : kFunctionNameCount;
    if (index < 0 || index >= count)
        return kBad;
    CZORString text = ReadQuotedString(*in, kIoNameMax + 1);
    {
        CGlobalLockGuard guard;
        (sub == 'S' ? g_lineNames : g_functionNames)[index] = static_cast<const char*>(text);
    }
    s->settingsChanged = 1;
    return kDone;
}

// The changing commands, after the right was checked.
int Change(TMState* s, char letter) {
    CZorIStream* in = s->request;
    switch (letter) {
    case 'C': {
        uint32_t index = 0, a = 0, b = 0;
        if (in->ReadUInt(&index) != 0 || in->ReadUInt(&a) != 0 || in->ReadUInt(&b) != 0 || index != 0)
            return kBad;
        SetEncoderSettings(a, b);
        return kDone;
    }
    case 'D': {
        unsigned char line = 0;
        uint16_t rise = 0, fall = 0;
        if (in->ReadUChar(&line) != 0 || in->ReadUShort(&rise) != 0 || in->ReadUShort(&fall) != 0)
            return kBad;
        return SetLineEdgeTimes(line, rise, fall) == 0 ? kDone : kBad;
    }
    case 'E': {
        uint32_t mode = 0;
        if (in->ReadUInt(&mode) != 0)
            return kBad;
        SetEncoderMode(static_cast<int32_t>(mode));
        return kDone;
    }
    case 'F': {
        uint32_t line = 0, value = 0;
        if (in->ReadUInt(&line) != 0 || in->ReadUInt(&value) != 0)
            return kBad;
        return SetLineFilter(static_cast<int32_t>(line), static_cast<int32_t>(value)) == 0 ? kDone : kBad;
    }
    case 'I':
    case 'O': {
        uint32_t polarity = 0;
        if (in->ReadUInt(&polarity) != 0 || !ReadCr(in))
            return kBad;
        if (letter == 'I')
            SetInputPolarity(polarity);
        else
            SetOutputPolarity(polarity);
        return kDone;
    }
    case 'M':
    case 'm': {
        unsigned char line = 0;
        uint32_t value = 0;
        if (in->ReadUChar(&line) != 0 || in->ReadUInt(&value) != 0)
            return kBad;
        // M takes a mask, m a function number. The mask is read as 32 bits and widened, so M
        // reaches functions 0 to 31 only; for m, 4294967295 becomes -1.
        int32_t r = letter == 'M' ? SetInputLineFunctionMask(line, value)
                                  : SetInputLineFunction(line, static_cast<int32_t>(value));
        if (r != 0)
            return kBad;
        UpdateTriggerOutputs();
        return kDone;
    }
    case 'n': {
        unsigned char channel = 0;
        int32_t function = 0;
        if (in->ReadUChar(&channel) != 0 || in->ReadInt(&function) != 0)
            return kBad;
        return SetOutputLineFunction(channel, function) == 0 ? kDone : kBad;
    }
    case 'R':
        // The restore returns true on failure, hence the order of the two results.
        return RestoreDigitalIoDefaults() ? kBad : kDone;
    case 'S': {
        uint32_t set = 0, clear = 0;
        if (in->ReadUInt(&set) != 0 || in->ReadUInt(&clear) != 0 || !ReadCr(in))
            return kBad;
        SetOutputLines(set, clear);
        return kDone;
    }
    case 'f': {
        uint32_t channel = 0; // all ones: every channel
        unsigned char force = 0, level = 0;
        if (in->ReadUInt(&channel) != 0 || in->ReadUChar(&force) != 0 || in->ReadUChar(&level) != 0)
            return kBad;
        ForceOutput(static_cast<int32_t>(channel), force != 0, level != 0);
        return kDone;
    }
    case 's':
        return SaveDigitalIoSettings() == 0 ? kDone : kBad;
    default:
        return kBad;
    }
}

} // namespace

// ---- Settings file ----

int32_t LoadDigitalIoSettings() {
    CParamFileStream file;
    if (file.Open(kDigitalIoFile, CParamFileStream::Reading) != 0)
        return -1;
    return LoadDigitalIoSettingsFrom(file);
}

// Refuses a file with -1, before anything is set, when its stamp, line count or channel count does
// not match: one saved with 8 lines does not load on a board with 4.
int32_t LoadDigitalIoSettingsFrom(CZorIStream& in) {
    uint32_t stamp = 0, lines = 0, channels = 0;
    if (in.ReadUInt(&stamp) != 0 || stamp != kDigitalIoStamp || in.ReadUInt(&lines) != 0 ||
        in.ReadUInt(&channels) != 0 || lines != static_cast<uint32_t>(GetDigitalLineCount()) ||
        channels != static_cast<uint32_t>(GetOutputChannelCount()))
        return -1;

    // Everything is read first, so that a damaged file changes nothing.
    struct Line {
        int32_t function;
        uint16_t rise, fall;
        uint32_t filter;
    };
    uint32_t inPolarity = 0, outPolarity = 0;
    std::vector<Line> lineValues(lines);
    std::vector<int32_t> outputs(channels);
    int32_t encoderMode = 0, constant = 0;
    uint32_t a = 0, b = 0;
    // Once ok is false, && skips the remaining reads, so one test at the end is enough.
    bool ok = in.ReadUInt(&inPolarity) == 0 && in.ReadUInt(&outPolarity) == 0;
    for (Line& l : lineValues)
        ok = ok && in.ReadInt(&l.function) == 0 && in.ReadUShort(&l.rise) == 0 &&
             in.ReadUShort(&l.fall) == 0 && in.ReadUInt(&l.filter) == 0;
    for (int32_t& f : outputs)
        ok = ok && in.ReadInt(&f) == 0;
    ok = ok && in.ReadInt(&encoderMode) == 0 && in.ReadInt(&constant) == 0 && in.ReadUInt(&a) == 0 &&
         in.ReadUInt(&b) == 0;
    // Nothing has been applied yet. The stream's own error code is preferred, with -1 for a
    // failure that has none.
    if (!ok)
        return in.GetLastError() != 0 ? in.GetLastError() : -1;

    SetInputPolarity(inPolarity);
    SetOutputPolarity(outPolarity);
    for (uint32_t n = 0; n < lines; ++n) {
        const Line& l = lineValues[n];
        SetInputLineFunction(static_cast<int32_t>(n), l.function);
        SetLineEdgeTimes(static_cast<int32_t>(n), l.rise, l.fall);
        SetLineFilter(static_cast<int32_t>(n), static_cast<int32_t>(l.filter));
    }
    for (uint32_t c = 0; c < channels; ++c)
        SetOutputLineFunction(static_cast<int32_t>(c), outputs[c]);
    SetEncoderMode(encoderMode);
    SetEncoderSettings(a, b);
    SetOutputLineFunction(0, outputs.empty() ? -1 : outputs[0]);

    // One index covers both lists: i equal to kLineNameCount is function name 0. If the stream
    // stops being good, the remaining names keep their text and the load still returns 0. Each
    // name is read before the lock is taken, so the lock is not held during input.
    for (int32_t i = 0; i < kLineNameCount + kFunctionNameCount; ++i) {
        if (!in.IsGood())
            break;
        CZORString name = ReadQuotedString(in, kIoNameMax + 1);
        CGlobalLockGuard guard;
        (i < kLineNameCount ? g_lineNames[i] : g_functionNames[i - kLineNameCount]) =
            static_cast<const char*>(name);
    }
    return 0;
}

int32_t SaveDigitalIoSettings() {
    CParamFileStream file;
    int r = file.Open(kDigitalIoFile, CParamFileStream::Writing);
    if (r != 0)
        return r;
    r = SaveDigitalIoSettingsTo(file);
    // Closes after a failed write too. An error that shows only on closing also fails the save,
    // but a write error is reported first.
    int closed = file.Close();
    return r != 0 ? r : closed;
}

int32_t SaveDigitalIoSettingsTo(CZorOStream& out) {
    std::vector<std::string> names;
    {
        // Copied in one locked step, line names first as the loader expects, so the lock is not
        // held during the writes.
        CGlobalLockGuard guard;
        names.assign(g_lineNames, g_lineNames + kLineNameCount);
        names.insert(names.end(), g_functionNames, g_functionNames + kFunctionNameCount);
    }
    int32_t lines = GetDigitalLineCount();
    int32_t channels = GetOutputChannelCount();
    out.WriteUInt(kDigitalIoStamp);
    out.WriteUInt(static_cast<uint32_t>(lines));
    out.WriteUInt(static_cast<uint32_t>(channels));
    out.WriteUInt(GetInputPolarity());
    out.WriteUInt(GetOutputPolarity());
    for (int32_t n = 0; n < lines; ++n) {
        uint16_t rise = 0, fall = 0;
        GetLineEdgeTimes(n, &rise, &fall);
        out.WriteInt(GetInputLineFunction(n));
        out.WriteUShort(rise);
        out.WriteUShort(fall);
        out.WriteUInt(static_cast<uint32_t>(GetLineFilter(n)));
    }
    for (int32_t c = 0; c < channels; ++c)
        out.WriteInt(GetOutputLineFunction(c));
    uint32_t a = 0, b = 0;
    GetEncoderSettings(&a, &b);
    out.WriteInt(GetEncoderMode());
    // Fills the place the loader reads into constant; without it the encoder settings would be
    // read one value off.
    out.WriteInt(1);
    out.WriteUInt(a);
    out.WriteUInt(b);
    for (const std::string& name : names)
        out.WriteString(QuoteString(name.c_str()));
    return out.IsGood() ? 0 : -1;
}

// After a success further calls do nothing; a failed registration leaves the flag clear, so the
// next call tries again.
void RegisterDigitalIoSaveHook() {
    static bool registered = false;
    if (!registered)
        registered = RegisterSaveHook(SaveHook) == 0;
}

// Returns true on failure. It stops at the first setter that refuses and keeps the changes made so
// far. The names and the values of SetEncoderSettings are left alone.
bool RestoreDigitalIoDefaults() {
    SetInputPolarity(0);
    for (int32_t n = 0; n < GetDigitalLineCount(); ++n) {
        if (SetInputLineFunction(n, kDefaultInputFunctions[n]) != 0 ||
            SetLineEdgeTimes(n, kDefaultEdgeTimeMs, kDefaultEdgeTimeMs) != 0 ||
            SetLineFilter(n, kDefaultLineFilter) != 0)
            return true;
    }
    if (SetEncoderMode(EncoderSoftware) != 0)
        return true;
    SetOutputPolarity(0);
    for (int32_t c = 0; c < GetOutputChannelCount(); ++c)
        if (SetOutputLineFunction(c, kDefaultOutputFunctions[c]) != 0)
            return true;
    return false;
}

// The pointer belongs to the stored string and holds only until that name is set again. An index
// out of range gives an empty string.
const char* GetIoLineName(int32_t index) {
    return index >= 0 && index < kLineNameCount ? g_lineNames[index].c_str() : "";
}

const char* GetIoFunctionName(int32_t index) {
    return index >= 0 && index < kFunctionNameCount ? g_functionNames[index].c_str() : "";
}

// Letters differ by case: S switches output lines, s saves the settings. H, P, Q and q are
// answered without a check here; the listed changing letters need kRightDigitalIo, and other
// letters give kBad.
int DigitalIoCommand(TMState* session) {
    char letter = 0;
    if (!ReadGroupLetter(session, letter))
        return kBad;
    switch (letter) {
    case 'H':
        return History(session);
    case 'P':
        return Names(session);
    case 'Q':
        WriteFullStatus(session);
        return kDone;
    case 'q':
        WriteStatus(session);
        return kDone;
    case 'C':
    case 'D':
    case 'E':
    case 'F':
    case 'I':
    case 'M':
    case 'm':
    case 'n':
    case 'O':
    case 'R':
    case 'S':
    case 'f':
    case 's': {
        if (!HasAccessRights(session, kRightDigitalIo))
            return kNoRight;
        session->settingsChanged = 1;
        return Change(session, letter);
    }
    default:
        return kBad;
    }
}
