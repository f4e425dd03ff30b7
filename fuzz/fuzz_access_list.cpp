// Feeds arbitrary bytes to the user-list file reader (first byte even) or, as
// a series of 'A' requests separated by 0xFF bytes, to the command handler of
// one session with every right (first byte odd): uploads, logins, changes.
#include <cstddef>
#include <cstdint>

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/users/access_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The pause after failed logins is wall time that finds nothing: inputs that fail many logins
    // would stall the run on it.
    static bool started = (SetLoginPauseFunction([](int32_t) {}), KSInit() == 0);
    (void)started;
    if (size == 0)
        return 0;
    SetUserList(CZorArray<UserRecord>(), 0);
    if ((data[0] & 1) == 0) {
        CZorRawInStream in(data + 1, static_cast<int>(size - 1));
        LoadAccessListFrom(in);
        CZorCountingStream out;
        SaveAccessListTo(out);
        CheckPasswordMatches("admin", "");
        return 0;
    }
    TMState session;
    session.request = MsgStreamCreate(2048, 2);
    session.reply = MsgStreamCreate(2048, 2);
    session.sessionNumber = 7;
    BeginTerminalSession(&session);
    std::size_t start = 1;
    while (start < size) {
        std::size_t end = start;
        while (end < size && data[end] != 0xFF)
            ++end;
        MsgStreamReset(session.request);
        MsgStreamReset(session.reply);
        session.request->Write(data + start, static_cast<int>(end - start));
        session.rights = ALL_RIGHTS;
        UserAccessCommand(&session);
        start = end + 1;
    }
    EndTerminalSession(&session);
    MsgStreamDelete(session.request);
    MsgStreamDelete(session.reply);
    SetUserList(CZorArray<UserRecord>(), 0);
    return 0;
}
