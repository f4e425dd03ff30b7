// The QNT exchange: a command block from the peer (control bits, product id,
// data bytes for scripts) and a status block from the camera (status bits,
// result of the last failed command, inspection counter, data bytes), shared
// by the TCP server and the gateway client.
#pragma once

#include <cstdint>

constexpr int QNT_DATA_BYTES = 60;
constexpr int QNT_HEADER_BYTES = 4;
constexpr int QNT_REFUSED = -101;

enum : uint8_t {
    QNT_RESULT_OK = 0,
    QNT_RESULT_NO_PRODUCT = 1,
    QNT_RESULT_SAVE_FAILED = 2,
    QNT_RESULT_TRIGGER_REFUSED = 3,
};

class CQNTData {
public:
    CQNTData() { Clear(); }
    virtual ~CQNTData() = default;
    virtual void Clear();

    // An index is taken modulo 256 first; a refused call returns -101 and changes nothing.
    int SetByte(int index, uint8_t value);
    int SetInt(int index, int32_t value);
    int SetFloat(int index, float value);
    int SetString(int index, const char* text);
    int GetByte(int index, uint8_t* value) const;
    int GetInt(int index, int32_t* value) const;
    int GetFloat(int index, float* value) const;
    // Up to size - 1 bytes, stopping after a NUL; the destination is always terminated.
    int GetString(int index, char* destination, int size) const;

    // Byte writes are the unit of consistency between the threads that share a block.
    volatile uint8_t bytes[QNT_DATA_BYTES];
};

// The two blocks of the whole run: data last received, data to send.
CQNTData& GetQntImportData();
CQNTData& GetQntOutputData();

struct QntLinkState {
    uint8_t result = 0;
    uint8_t previousCommand = 0;
    uint32_t countBase = 0;
    int32_t heartbeatTime = 0;
    bool heartbeat = false;
    bool acknowledge = false;
};

// Writes a QNT register-list token into the output block (whichever list holds it):
// byte, 16-bit sign-extended to 32, 32-bit, float or string at the address's low 8 bits.
class CRegisterToken;
int QntWriteRegisterToken(int listKind, const CRegisterToken& token);
// Reads one for the list dumps: byte, 32-bit, float or string, from the import block for a
// named token and from the output block otherwise; the other types are refused (-7).
struct RegisterAreaValue;
int QntReadRegisterToken(int listKind, const CRegisterToken& token, RegisterAreaValue& value);

void QntResetLink(QntLinkState& state);
// Runs the command of bytes 0-3 and takes the data bytes into the import block.
void QntProcessCommand(QntLinkState& state, const uint8_t* block, int length);
void QntBuildStatus(QntLinkState& state, uint8_t* block, int length);
