/*
 * Keeps one process-wide sink pointer and forwards login, failed-login and logout records to it,
 * answering AUDIT_LOGGER_OFF while no sink is registered.
 */
#include "foundation/hooks/audit_hooks.h"
#include "foundation/hooks/program_links.h"

#include <atomic>

namespace {
std::atomic<IAuditEventSink*> g_sink{nullptr};
} // namespace

void SetAuditEventSink(IAuditEventSink* sink) {
    g_sink.store(sink);
}

PROGRAM_LINK("SetAuditEventSink", g_sink.load());

int AuditLogLogin(int32_t session, const char* user, const char* description, const char* text) {
    // The pointer is loaded once, so the null test and the call use the same sink even if another
    // thread swaps it in between.
    IAuditEventSink* sink = g_sink.load();
    return sink ? sink->LogLogin(session, user, description, text) : AUDIT_LOGGER_OFF;
}

int AuditLogUnsuccessfulLogin(int32_t session, const char* name) {
    IAuditEventSink* sink = g_sink.load();
    return sink ? sink->LogUnsuccessfulLogin(session, name) : AUDIT_LOGGER_OFF;
}

int AuditLogLogout(const TMState* session) {
    IAuditEventSink* sink = g_sink.load();
    return sink ? sink->LogLogout(session) : AUDIT_LOGGER_OFF;
}
