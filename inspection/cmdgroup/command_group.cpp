/*
 * Stream steps for commands chosen by a letter; a read counts only when the call returns 0 and one
 * byte arrived.
 */
#include "inspection/cmdgroup/command_group.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"

bool ReadGroupLetter(TMState* s, char& letter) {
    if (!s || !s->request || !s->reply)
        return false;
    CZorIStream* in = s->request;
    if (in->ReadByte(&letter) != 0 || in->GetLastCount() != 1)
        return false;
    // After a failed read this is not reached, so the reply stays untouched.
    MsgStreamReset(s->reply);
    return true;
}

void ReplyAndReset(TMState* s, int timeoutMs) {
    MsgStreamSendReply(s->reply, s->peer ? s->peer : s->port, timeoutMs);
    MsgStreamReset(s->reply);
}

bool ReadCr(CZorIStream* in) {
    char c = 0;
    return in->ReadByte(&c) == 0 && in->GetLastCount() == 1 && c == '\r';
}
