// The terminal's 'Z' command group over the background-script slots, and the background
// terminal's status records of them.
#include "comms/background/background_terminal.h"
#include "comms/terminal/system_terminal.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/params/dir_cursor.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/users/access_list.h"
#include "script/background/background_script.h"

#include <cstdio>

namespace {

constexpr uint32_t kRightScripts = 1024;
constexpr int kReplyTimeoutMs = 10000;
// Parameter id of a background script's program in transfer records.
constexpr uint8_t kProgramParamId = 4;

// The reply goes to the peer port if the session has one, and otherwise to the session's own port.
CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

// A slot by the number that follows in the request, or null (the read failed or no slot has it).
CBackgroundScript* SlotFromRequest(CMsgStream* in) {
    // The found slot comes with a reference, which the calling command must release on each way
    // out.
    int32_t number = 0;
    if (in->ReadInt(&number) != 0)
        return nullptr;
    return FindBackgroundScriptById(number);
}

// Answers with the new slot's number. Releasing the reference does not remove the slot: it stays
// in the list until it is marked deleted.
int AddScriptCmd(TMState* session) {
    CBackgroundScript* slot = CBackgroundScript::Create();
    if (!slot)
        return TERM_STATUS_BAD_REQUEST;
    StreamWriteInt(session->reply, slot->GetNumber());
    slot->Release();
    MsgStreamSendReply(session->reply, ReplyPort(session), kReplyTimeoutMs);
    return TERM_STATUS_DONE;
}

// The result of the file delete is logged and does not decide the answer, since a script that was
// never saved has no file. The slot itself goes away with its last reference, so a thread still
// running it keeps it alive until the run ends.
int DeleteScriptCmd(TMState* session) {
    CBackgroundScript* slot = SlotFromRequest(session->request);
    if (!slot)
        return TERM_STATUS_BAD_REQUEST;
    char path[48];
    BackgroundScriptFileName(slot->GetNumber(), path, sizeof path);
    const int deleted = FsDelete(path);
    std::fprintf(stderr, "DeleteScriptCmd: FS_DELETE(%s) returned %d\r\n", path, deleted);
    slot->MarkDeleted();
    slot->Release();
    return TERM_STATUS_DONE;
}

// Sends one reply per slot, so the stream is reset before each. Next(true) passes the reference on
// from slot to slot; leaving the loop early would require a Release.
int ListScriptsCmd(TMState* session) {
    for (CBackgroundScript* s = FirstBackgroundScript(); s; s = s->Next(true)) {
        MsgStreamReset(session->reply);
        s->WriteListing(*session->reply);
        MsgStreamSendReply(session->reply, ReplyPort(session), kReplyTimeoutMs);
    }
    return TERM_STATUS_DONE;
}

// Takes over the caller's reference and releases it, so the caller must not touch the slot
// afterwards. Any start value but zero means start.
int StartStop(CBackgroundScript* slot, uint8_t start) {
    const int rc = start ? slot->Start() : slot->Stop();
    slot->Release();
    return rc == 0 ? TERM_STATUS_DONE : TERM_STATUS_BAD_REQUEST;
}

int StartStopScriptByNameCmd(TMState* session) {
    const CZORString name = ReadQuotedString(*session->request, BG_SCRIPT_NAME_MAX + 1);
    uint8_t start = 0;
    if (session->request->ReadUChar(&start) != 0)
        return TERM_STATUS_BAD_REQUEST;
    // The start byte is read before the lookup, so a short request fails with no reference to give
    // back.
    CBackgroundScript* slot = FindBackgroundScriptByName(name);
    return slot ? StartStop(slot, start) : TERM_STATUS_BAD_REQUEST;
}

int StartStopScriptCmd(TMState* session) {
    CBackgroundScript* slot = SlotFromRequest(session->request);
    uint8_t start = 0;
    if (!slot)
        return TERM_STATUS_BAD_REQUEST;
    // Here the slot is already held when the read fails, because its number comes first in the
    // request.
    if (session->request->ReadUChar(&start) != 0) {
        slot->Release();
        return TERM_STATUS_BAD_REQUEST;
    }
    return StartStop(slot, start);
}

int SetScriptParamsCmd(TMState* session) {
    CBackgroundScript* slot = SlotFromRequest(session->request);
    if (!slot)
        return TERM_STATUS_BAD_REQUEST;
    CMsgStream* in = session->request;
    // The callback tells SetParams how much of the request is left. SetParams stops with one byte
    // remaining, so the frame's closing byte is not taken for a tag.
    const int rc = slot->SetParams(*in, [in] { return in->Available(); });
    slot->Release();
    return rc == 0 ? TERM_STATUS_DONE : TERM_STATUS_BAD_REQUEST;
}

// Sends the slot's listing first and then its program as a separate record, holding the reference
// across both.
int QueryScriptCmd(TMState* session) {
    CBackgroundScript* slot = SlotFromRequest(session->request);
    if (!slot)
        return TERM_STATUS_BAD_REQUEST;
    MsgStreamReset(session->reply);
    slot->WriteListing(*session->reply);
    MsgStreamSendReply(session->reply, ReplyPort(session), kReplyTimeoutMs);
    slot->QueryProgram(session, kProgramParamId);
    slot->Release();
    return TERM_STATUS_DONE;
}

int SaveScriptCmd(TMState* session) {
    CBackgroundScript* slot = SlotFromRequest(session->request);
    if (!slot)
        return TERM_STATUS_BAD_REQUEST;
    int rc = 0;
    CDirCursor cursor;
    if (cursor.EnsureDirectory(BG_SCRIPT_DIRECTORY, false) != 0) {
        rc = -4;
    } else {
        char path[48];
        BackgroundScriptFileName(slot->GetNumber(), path, sizeof path);
        CParamFileStream file;
        rc = file.Open(path, CParamFileStream::Writing);
        if (rc == 0) {
            rc = slot->SaveToFile(file);
            // The compressed data reaches the flash at the close: a failed close is a failed save.
            if (const int closed = file.Close(); rc == 0 && closed != 0) {
                // SaveToFile has already marked the slot as saved at this point, so a failed close
                // has to take that mark back.
                rc = closed;
                slot->MarkNoFile();
            }
        }
    }
    slot->Release();
    return rc == 0 ? TERM_STATUS_DONE : TERM_STATUS_BAD_REQUEST;
}

} // namespace

// The first switch finds the right needed and turns unknown letters away before anything changes.
// 'L' and 'Q' just read and need no right. In the second switch the default can therefore only be
// 'S'.
int BackgroundScriptCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return TERM_STATUS_BAD_REQUEST;
    const int letter = StreamReadByte(session->request);
    uint32_t right = 0;
    switch (letter) {
    case 'A':
    case 'D':
    case 'N':
    case 'P':
    case 'R':
        right = kRightScripts;
        break;
    case 'S':
        right = RIGHT_SAVE;
        break;
    case 'L':
    case 'Q':
        break;
    default:
        return TERM_STATUS_BAD_REQUEST;
    }
    if (right) {
        if (!HasAccessRights(session, right))
            return TERM_STATUS_NOT_PERMITTED;
        // Set before the command runs, so it stays set even if the command then fails.
        session->settingsChanged = 1;
    }
    switch (letter) {
    case 'A':
        return AddScriptCmd(session);
    case 'D':
        return DeleteScriptCmd(session);
    case 'L':
        return ListScriptsCmd(session);
    case 'N':
        return StartStopScriptByNameCmd(session);
    case 'P':
        return SetScriptParamsCmd(session);
    case 'Q':
        return QueryScriptCmd(session);
    case 'R':
        return StartStopScriptCmd(session);
    default:
        return SaveScriptCmd(session);
    }
}

void WriteBackgroundScriptStatus(CBgScriptStatusTarget& target) {
    for (CBackgroundScript* s = FirstBackgroundScript(); s; s = s->Next(true)) {
        // Begin supplies the stream for one slot's record and End finishes it, so the calls must
        // stay paired for each slot.
        s->WriteStatus(*target.Begin());
        target.End();
    }
}
