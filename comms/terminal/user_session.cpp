// Identity of a session while no user list is installed: with no list there
// is no access control, so every session holds all rights under an empty name.
#include "comms/terminal/user_session.h"

#include "foundation/msg/tm_state.h"

bool HasAccessRights(TMState* session, uint32_t mask) {
    return session && (session->rights & mask) == mask;
}

int BeginTerminalSession(TMState* session) {
    if (!session)
        return 0;
    session->description[0] = '\0';
    session->defaultIdentity = 1;
    session->settingsChanged = 0;
    session->rights = 0xFFFFFFFFu;
    session->userName[0] = '\0';
    return 0;
}

int EndTerminalSession(TMState* session) {
    return BeginTerminalSession(session);
}
