// Register lists: each maps constants and inspection results into the
// register space of one protocol. A token names one register (address, type,
// count) and its source; after every inspection the tokens are evaluated and
// written. The serialised token is the same in files and terminal requests.
#pragma once

#include "foundation/base/zor_string.h"

#include <cstdint>
#include <memory>
#include <vector>

class CZorIStream;
class CZorOStream;
class CMsgStream;
class CPort;
struct TMState;

enum : int {
    TOKEN_NAMED = 0,
    TOKEN_CONSTANT = 2,
    TOKEN_RESULT = 30,
    TOKEN_PRODUCT_OLD = 31,
    TOKEN_SYSTEM_OLD = 32
};
enum : int {
    REG_U8 = 1,
    REG_I16 = 2,
    REG_I32 = 3,
    REG_I64 = 4,
    REG_FLOAT = 5,
    REG_DOUBLE = 6,
    REG_STRING = 7
};
enum : int {
    LIST_ZOR = 0,
    LIST_MODBUS = 1,
    LIST_EIP_SINTS = 2,
    LIST_EIP_INTS = 3,
    LIST_EIP_DINTS = 4,
    LIST_EIP_REALS = 5,
    LIST_FANUC = 6,
    LIST_QNT_OUTPUT = 7,
    LIST_QNT_IMPORT = 8,
};

union RegisterValue {
    int64_t integer;
    double real;
};

class CRegisterToken {
public:
    explicit CRegisterToken(int kind) : kind(kind) {}
    virtual ~CRegisterToken() = default;
    // The kind byte has been read by the caller. 0, or -4 for an unknown kind or constant type.
    virtual int Load(CZorIStream& in);
    virtual int Save(CZorOStream& out);

    int32_t kind;
    CZORString name;
    int32_t registerType = REG_U8;
    int32_t option = 1;
    int16_t address = 0;
    int16_t spare = 0;
    int16_t count = 1;
    int16_t source = 0;
    int16_t resultId = 0;
    int16_t secondId = 0;
    int16_t elementIndex = 0;
    int16_t outputNumber = -1;
    RegisterValue current{0};
    uint8_t valid = 0;
    CZORString currentString;
    RegisterValue constant{0};
    CZORString constantString;
};

// A fetched result: its element signature ("B", "C", "S", "I", "J", "F", "D"
// or "LZOR/String;") and the value in the matching member.
struct RegisterResultValue {
    CZORString signature;
    int64_t integer = 0;
    double real = 0;
    CZORString text;
};

// Fetches a kind-30 token's result from the product, the system, the image or
// a sensor: 0 when fetched, -3 when the sensor is missing, -4 otherwise. The
// inspection layer installs it; until then every reference answers -4.
using RegisterResultFetch = int (*)(void* product, void* image, const CRegisterToken& token,
                                    RegisterResultValue* value);
void SetRegisterResultFetch(RegisterResultFetch fetch);
// 0, -3 or -4; a fetched value sets the valid flag.
int EvaluateRegisterToken(CRegisterToken* token, void* product, void* image);
// Converts a fetched value to the token's register type; -8 when the signature is unknown.
int ConvertRegisterValue(CRegisterToken* token, const RegisterResultValue& value);

// The product-list semaphore guards terminal edits of tokens; the product
// store installs it. Until then a lock of this module stands in.
using ProductListLockFunction = void (*)(bool take);
void SetProductListLock(ProductListLockFunction lock);

// Writes a token's value into a data area this layer does not own (EtherNet/IP,
// QNT); 0, or -7 when refused. Installed by the owning module.
using RegisterAreaWriter = int (*)(int listKind, const CRegisterToken& token);
void SetRegisterAreaWriter(RegisterAreaWriter writer);
// The writer of one list kind's area; it takes precedence over the general one.
void SetRegisterAreaWriterFor(int listKind, RegisterAreaWriter writer);

// A register read from such an area: integer types in integer, float and double in real,
// strings in text.
struct RegisterAreaValue {
    int64_t integer = 0;
    double real = 0;
    CZORString text;
};
// Reads the register a token names from the area of one list kind; 0, -4 for a type the list
// does not send, -7 for one it refuses, another negative when the register cannot be read.
using RegisterAreaReader = int (*)(int listKind, const CRegisterToken& token, RegisterAreaValue& value);
void SetRegisterAreaReaderFor(int listKind, RegisterAreaReader reader);

class CRegisterList {
public:
    CRegisterList(int kind, void* owner) : m_kind(kind), m_owner(owner) {}
    virtual ~CRegisterList() = default;
    virtual int Init() { return 0; }
    virtual int SendTokens(TMState* session);
    virtual int Save(CZorOStream& out);
    virtual int Load(CZorIStream& in);
    virtual int SpaceSize() = 0;
    virtual int WriteToken(CRegisterToken*) { return 0; }
    // Writes the register the token names to the stream in the stream's encoding; 0, -4 for a
    // type the list does not send. A register the space cannot read is sent as 0.
    virtual int SendTokenValue(CRegisterToken* token, CZorOStream& out);
    // Record 15: owner product handle (-1 global), list kind, token count and each token's value,
    // as an asynchronous message; -4 without stream or port; a token that cannot be sent ends the
    // record unsent with its result.
    int SendDump(CMsgStream* stream, CPort* port);

    int Kind() const { return m_kind; }
    void* Owner() const { return m_owner; }
    int Count() const { return static_cast<int>(m_tokens.size()); }
    CRegisterToken* Token(int i) const { return i >= 0 && i < Count() ? m_tokens[i].get() : nullptr; }

    static std::unique_ptr<CRegisterToken> NewToken(int kind);
    int AddToken(std::unique_ptr<CRegisterToken> token);
    void DeleteToken(int index);
    void DeleteAllTokens();
    int CheckRange(int address, int count);
    // The result of the last token's write.
    int UpdateTokens(void* product, void* image);

    int AddTokenFromRequest(TMState* session);
    int ReplaceTokenFromRequest(TMState* session);
    int DeleteTokenFromRequest(TMState* session);

protected:
    int m_kind;
    void* m_owner;
    std::vector<std::unique_ptr<CRegisterToken>> m_tokens;
};

class CZORRegisterList : public CRegisterList {
public:
    explicit CZORRegisterList(void* owner) : CRegisterList(LIST_ZOR, owner) {}
    int SpaceSize() override;
    int WriteToken(CRegisterToken* token) override;
    int SendTokenValue(CRegisterToken* token, CZorOStream& out) override;
};

class CModbusRegisterList : public CRegisterList {
public:
    explicit CModbusRegisterList(void* owner) : CRegisterList(LIST_MODBUS, owner) {}
    int SpaceSize() override { return 8192; }
    int WriteToken(CRegisterToken* token) override;
    int SendTokenValue(CRegisterToken* token, CZorOStream& out) override;
};

// The EtherNet/IP and QNT lists: their spaces belong to other modules, which
// write through the installed area writer; the types each space refuses are
// refused here.
class CAreaRegisterList : public CRegisterList {
public:
    CAreaRegisterList(int kind, void* owner, int size, unsigned writableTypes, unsigned refusedTypes)
        : CRegisterList(kind, owner), m_size(size), m_writable(writableTypes), m_refused(refusedTypes) {}
    int SpaceSize() override { return m_size; }
    int WriteToken(CRegisterToken* token) override;
    // Through the area owner's reader; -4 while none is installed.
    int SendTokenValue(CRegisterToken* token, CZorOStream& out) override;

private:
    int m_size;
    unsigned m_writable;
    unsigned m_refused;
};

class CFanucRegisterList : public CRegisterList {
public:
    explicit CFanucRegisterList(void* owner) : CRegisterList(LIST_FANUC, owner) {}
    int SpaceSize() override { return 0; }
};

// Record 16, a space dump: list kind, start and count (cut to the space), then the elements, as an
// asynchronous message; -4 without stream or port. Register memory dumps at most its first 16384
// bytes, the Modbus image its 8192 registers.
int SendZorRegisterDump(CMsgStream* stream, CPort* port, int start, int count);
int SendModbusRegisterDump(CMsgStream* stream, CPort* port, int start, int count);
