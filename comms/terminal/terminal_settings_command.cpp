/*
 * Carries out one settings request of a terminal session. TerminalSettingsCommand checks the
 * session, reads the command letter and passes the rest of the request to a handler, which reads
 * its arguments in a fixed order, may send reply messages and returns a status code. Changes to
 * the session's own driver or mode only mark its state; RunTerminalDrivers acts on them once the
 * running driver returns. Changes to a serial terminal go into its record and from there to its
 * settings file, and need the settings right.
 */
#include "comms/terminal/terminal_settings_command.h"

#include "comms/modbus/modbus_master.h"
#include "comms/modbus/modbus_tcp.h"
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_driver.h"
#include "comms/terminal/terminal_records.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/port/port_api.h"
#include "foundation/users/access_list.h"

namespace {

// Consumes the byte it tests, so it may be called only once, after the last argument. It refuses
// requests with surplus bytes before the carriage return.
bool EndsHere(CMsgStream* in) {
    return StreamReadByte(in) == '\r';
}

int Reply(TMState* state, int timeoutMs) {
    // The peer takes precedence as the destination; the port serves when there is none.
    return MsgStreamSendReply(state->reply, state->peer ? state->peer : state->port, timeoutMs);
}

// '+' and '-': run the session's own driver again, or driver 0 in its place.
int SwitchDriver(TMState* state, CMsgStream* in, bool systemDriver) {
    if (state->networkSession || !EndsHere(in))
        return TERM_STATUS_BAD_REQUEST;
    // The echo setting is fetched only while the session's own driver runs. A second '-', or the
    // '+' that leads back, finds the override set and keeps the value fetched before the switch.
    if (!state->systemDriverOverride)
        PortGetEcho(state->port, &state->echo);
    state->systemDriverOverride = systemDriver ? 1 : 0;
    // Nothing is switched here: the driver has to return first, then RunTerminalDrivers resolves
    // the driver with the new override.
    state->runState = TM_RESTART;
    return TERM_STATUS_DONE;
}

void ListBaud(TMState* state) {
    // Each serial terminal gets a message of its own, made of number, driver id and baud rate.
    for (int n = 0; n < GetSerialTerminalCount(); ++n) {
        const TerminalPortSettings& s = GetTerminalRecord(n)->settings;
        StreamWriteUChar(state->reply, static_cast<unsigned char>(n));
        StreamWriteShort(state->reply, s.driverId);
        StreamWriteInt(state->reply, s.baudRate);
        Reply(state, TERMINAL_STATUS_TIMEOUT_MS);
    }
}

void ListPortSettings(TMState* state) {
    for (int n = 0; n < GetSerialTerminalCount(); ++n) {
        const TerminalPortSettings& s = GetTerminalRecord(n)->settings;
        StreamWriteUChar(state->reply, static_cast<unsigned char>(n));
        StreamWriteShort(state->reply, s.driverId);
        StreamWriteInt(state->reply, s.baudRate);
        StreamWriteChar(state->reply, static_cast<char>(s.dataBits));
        StreamWriteChar(state->reply, static_cast<char>(s.parity));
        StreamWriteChar(state->reply, static_cast<char>(s.stopBits));
        StreamWriteChar(state->reply, static_cast<char>(s.flowControl));
        // The fields go out in the order in which SetPortSettingsCommand reads them, so a listed
        // message has the layout of a change request's arguments. Keep the two in step.
        StreamWriteUInt(state->reply, s.flags);
        Reply(state, TERMINAL_STATUS_TIMEOUT_MS);
    }
}

bool ValidTarget(int terminal, int16_t driverId, int32_t baud) {
    // The number was read as an unsigned char, so only the upper limit needs a test, and passing
    // it means that GetTerminalRecord finds a record. The driver id is not looked up in the driver
    // table; an id that is not registered runs position 0.
    return terminal < GetSerialTerminalCount() && driverId >= 0 && baud >= 0;
}

// 'B' with arguments: driver and baud rate of a serial terminal.
int SetBaud(TMState* state, CMsgStream* in) {
    // The right is checked before any argument is read, so a session without it gets the same
    // answer for good and bad requests. The listing form of the command needs no right.
    if (!HasAccessRights(state, RIGHT_TERMINAL_SETTINGS))
        return TERM_STATUS_NOT_PERMITTED;
    int terminal = StreamReadUChar(in);
    int16_t driverId = StreamReadShort(in);
    int32_t baud = StreamReadInt(in);
    if (!EndsHere(in) || !ValidTarget(terminal, driverId, baud))
        return TERM_STATUS_BAD_REQUEST;
    TerminalRecord* record = GetTerminalRecord(terminal);
    TerminalPortSettings& s = record->settings;
    // Repeating the current values succeeds without writing the file or marking the port settings
    // as changed.
    if (s.driverId == driverId && s.baudRate == baud)
        return TERM_STATUS_DONE;
    s.driverId = driverId;
    s.baudRate = baud;
    // The record is changed before the file is written; if the write fails, the new values stay in
    // memory although the status reports an error.
    record->state.portSettingsChanged = 1;
    return SaveTerminalParams(terminal) ? TERM_STATUS_DONE : TERM_STATUS_BAD_REQUEST;
}

// 'b' with arguments: every port setting of a serial terminal.
int SetPortSettingsCommand(TMState* state, CMsgStream* in) {
    if (!HasAccessRights(state, RIGHT_TERMINAL_SETTINGS))
        return TERM_STATUS_NOT_PERMITTED;
    state->settingsChanged = 1;
    // Collects the request apart from the record, so that a request refused below leaves the
    // stored settings untouched.
    TerminalPortSettings n;
    int terminal = StreamReadUChar(in);
    n.driverId = StreamReadShort(in);
    n.baudRate = StreamReadInt(in);
    n.dataBits = static_cast<uint8_t>(StreamReadChar(in));
    n.parity = static_cast<uint8_t>(StreamReadChar(in));
    n.stopBits = static_cast<uint8_t>(StreamReadChar(in));
    n.flowControl = static_cast<uint8_t>(StreamReadChar(in));
    n.flags = StreamReadUInt(in);
    if (!EndsHere(in) || !ValidTarget(terminal, n.driverId, n.baudRate))
        return TERM_STATUS_BAD_REQUEST;
    TerminalRecord* record = GetTerminalRecord(terminal);
    TerminalPortSettings& s = record->settings;
    // Has to be worked out before the assignments, because s refers to the record itself and would
    // equal n afterwards.
    bool differs = s.driverId != n.driverId || s.baudRate != n.baudRate || s.dataBits != n.dataBits ||
                   s.parity != n.parity || s.stopBits != n.stopBits || s.flowControl != n.flowControl ||
                   s.flags != n.flags;
    s.driverId = n.driverId;
    s.baudRate = n.baudRate;
    s.dataBits = n.dataBits;
    s.parity = n.parity;
    s.stopBits = n.stopBits;
    s.flowControl = n.flowControl;
    s.flags = n.flags;
    s.word4 = 0;
    if (!differs)
        return TERM_STATUS_DONE;
    record->state.portSettingsChanged = 1;
    return SaveTerminalParams(terminal) ? TERM_STATUS_DONE : TERM_STATUS_BAD_REQUEST;
}

int SetMode(TMState* state, CMsgStream* in) {
    if (state->networkSession)
        return TERM_STATUS_BAD_REQUEST;
    int mode = StreamReadChar(in);
    if (!EndsHere(in) || (mode != 0 && mode != 1))
        return TERM_STATUS_BAD_REQUEST;
    state->mode = static_cast<uint32_t>(mode);
    // The restart lets the driver begin again under the new mode instead of changing it in the
    // middle of a run.
    state->runState = TM_RESTART;
    return TERM_STATUS_DONE;
}

int OpenChannelSession(TMState* state, CMsgStream* in) {
    if (state->networkSession)
        return TERM_STATUS_BAD_REQUEST;
    int channel = StreamReadChar(in);
    if (!EndsHere(in) || channel < 8 || channel > 31)
        return TERM_STATUS_BAD_REQUEST;
    TMState* opened = StartPortTerminal(0, 1, static_cast<int>(state->portIndex), -1, channel);
    // The reply is sent in both cases: the number of the new session, or -1 together with the
    // error status.
    StreamWriteChar(state->reply, static_cast<char>(opened ? PortGetSessionNumber(opened->port) : -1));
    Reply(state, 1000);
    return opened ? TERM_STATUS_DONE : TERM_STATUS_BAD_REQUEST;
}

int IdleTimeout(TMState* state, CMsgStream* in) {
    // With at most one byte left there is room for the closing carriage return but not for a
    // value, so this is a query. Otherwise the number that follows becomes the new time-out.
    if (MsgStreamAvailable(in) < 2) {
        StreamWriteInt(state->reply, state->idleTimeout);
        Reply(state, TERMINAL_STATUS_TIMEOUT_MS);
    } else {
        state->idleTimeout = StreamReadInt(in);
    }
    return TERM_STATUS_DONE;
}

void WriteDriver(TMState* state, const TerminalDriverEntry* driver) {
    StreamWriteShort(state->reply, driver->id);
    StreamWriteString(state->reply, driver->name);
    Reply(state, TERMINAL_STATUS_TIMEOUT_MS);
}

int ListDrivers(TMState* state, CMsgStream* in) {
    if (!EndsHere(in))
        return TERM_STATUS_BAD_REQUEST;
    for (int i = 0; i < GetTerminalDriverCount(); ++i)
        WriteDriver(state, GetTerminalDriver(i));
    return TERM_STATUS_DONE;
}

int OwnDriver(TMState* state, CMsgStream* in) {
    if (!EndsHere(in))
        return TERM_STATUS_BAD_REQUEST;
    // Reports the driver that the id resolves to: for an id that is not registered, that is the
    // entry at position 0 with its own id and name. The override set by '-' is not considered.
    if (const TerminalDriverEntry* driver = ResolveTerminalDriver(state->driverId))
        WriteDriver(state, driver);
    return TERM_STATUS_DONE;
}

int RequestTerminal(TMState* state, CMsgStream* in) {
    if (!HasAccessRights(state, RIGHT_TERMINAL_SETTINGS))
        return TERM_STATUS_NOT_PERMITTED;
    int terminal = StreamReadUChar(in);
    // The limit is the number of records, not of serial terminals: 0 to 3 are accepted though the
    // board offers one port, and 4 is answered as unknown. The check also keeps the record pointer
    // below from being null.
    if (terminal >= TERMINAL_RECORD_COUNT)
        return TERM_STATUS_UNKNOWN;
    GetTerminalRecord(terminal)->state.requestMark = 1;
    return TERM_STATUS_DONE;
}

int SelectDriver(TMState* state, CMsgStream* in) {
    int16_t id = StreamReadShort(in);
    // Unlike the commands for serial terminals, this one refuses an id that is not in the driver
    // table.
    if (!EndsHere(in) || FindTerminalDriver(id) < 0)
        return TERM_STATUS_BAD_REQUEST;
    // No restart is requested, so the present driver carries on; the new id counts from the next
    // run, for example after '+'. While the override is set, the id is stored but driver 0 keeps
    // running.
    state->driverId = id;
    return TERM_STATUS_DONE;
}

} // namespace

int TerminalSettingsCommand(TMState* state) {
    // The handlers below use the state and both streams without testing them again.
    if (!state || !state->request || !state->reply)
        return TERM_STATUS_BAD_REQUEST;
    CMsgStream* in = state->request;
    switch (StreamReadByte(in)) {
    case '+':
        return SwitchDriver(state, in, false);
    case '-':
        return SwitchDriver(state, in, true);
    case 'B':
        // Only peeks, because the byte belongs to the arguments if it is not the carriage return;
        // reading it would shift the values SetBaud reads.
        if (StreamPeekByte(in) == '\r') {
            ListBaud(state);
            return TERM_STATUS_DONE;
        }
        return SetBaud(state, in);
    case 'b':
        // Decides by length instead of by content: with more than the closing byte left, the
        // request is taken as a change.
        if (MsgStreamAvailable(in) <= 1) {
            ListPortSettings(state);
            return TERM_STATUS_DONE;
        }
        return SetPortSettingsCommand(state, in);
    case 'D':
    case 'd':
        return SetMode(state, in);
    case 'L':
        state->linkValue = StreamReadInt(in);
        return state->linkValue < 0 ? TERM_STATUS_BAD_REQUEST : TERM_STATUS_DONE;
    case 'M':
        return ModbusMasterCommand(state);
    case 'm':
        return ModbusSlaveCommand(state);
    case 'N':
    case 'n':
        return OpenChannelSession(state, in);
    case 'O':
        return IdleTimeout(state, in);
    case 'P':
        if (StreamReadByte(in) != 'M')
            return TERM_STATUS_BAD_REQUEST;
        state->resultOutput = 1;
        return TERM_STATUS_DONE;
    case 'Q':
        return ListDrivers(state, in);
    case 'q':
        return OwnDriver(state, in);
    case 'R':
        return RequestTerminal(state, in);
    case 'S':
    case 's':
        return SelectDriver(state, in);
    case 'T':
    case 't':
        if (!EndsHere(in))
            return TERM_STATUS_BAD_REQUEST;
        // The session ends when the driver returns and RunTerminalDrivers sees this state; the
        // clean-up of that last run still takes place.
        state->runState = TM_END;
        return TERM_STATUS_DONE;
    default:
        return TERM_STATUS_BAD_REQUEST;
    }
}
