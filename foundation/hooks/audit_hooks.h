// Where the foundation reports logins and logouts to the audit-event logger.
// The logger itself lives with the network services and registers its sink
// here at start-up; until it does, every record answers 3 (logger switched off),
// which is also what a switched-off logger answers.
#pragma once

#include <cstdint>

struct TMState;

class IAuditEventSink {
public:
    virtual ~IAuditEventSink() = default;
    // Each answers 0 when the record was delivered, 3 when the logger is off;
    // any other value is a failure (2: the logger is not active).
    virtual int LogLogin(int32_t session, const char* user, const char* description, const char* text) = 0;
    virtual int LogUnsuccessfulLogin(int32_t session, const char* name) = 0;
    // The session still carries the identity that is logging out.
    virtual int LogLogout(const TMState* session) = 0;
};

enum : int { AUDIT_LOGGER_OFF = 3 };

// Null unregisters.
void SetAuditEventSink(IAuditEventSink* sink);

int AuditLogLogin(int32_t session, const char* user, const char* description, const char* text);
int AuditLogUnsuccessfulLogin(int32_t session, const char* name);
int AuditLogLogout(const TMState* session);
