#include "comms/register/register_list.h"
#include "foundation/hooks/program_links.h"

#include "comms/modbus/modbus_image.h"
#include "comms/register/register_memory.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/quoted_string.h"
#include "inspection/product/product.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

constexpr int kMaxNameChars = 50;
constexpr int kReplyTimeoutMs = 2000;

RegisterResultFetch g_fetch = nullptr;
ProductListLockFunction g_productListLock = nullptr;
RegisterAreaWriter g_areaWriter = nullptr;
constexpr int kListKinds = 16;
std::atomic<RegisterAreaWriter> g_kindWriters[kListKinds];
std::atomic<RegisterAreaReader> g_kindReaders[kListKinds];
std::recursive_mutex g_fallbackLock;

class ProductListGuard {
public:
    ProductListGuard() { Take(true); }
    ~ProductListGuard() { Take(false); }

private:
    static void Take(bool take) {
        if (g_productListLock)
            g_productListLock(take);
        else if (take)
            g_fallbackLock.lock();
        else
            g_fallbackLock.unlock();
    }
};

// Float to integer truncates toward zero; NaN (a percentage of no
// inspections) becomes 0 and values beyond the range saturate, where a plain
// cast is undefined.
template <typename T> T Truncate(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    if (v <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    return static_cast<T>(v);
}

} // namespace

void SetRegisterResultFetch(RegisterResultFetch fetch) {
    g_fetch = fetch;
}
void SetProductListLock(ProductListLockFunction lock) {
    g_productListLock = lock;
}
void SetRegisterAreaWriter(RegisterAreaWriter writer) {
    g_areaWriter = writer;
}
void SetRegisterAreaWriterFor(int listKind, RegisterAreaWriter writer) {
    if (listKind >= 0 && listKind < kListKinds)
        g_kindWriters[listKind] = writer;
}

void SetRegisterAreaReaderFor(int listKind, RegisterAreaReader reader) {
    if (listKind >= 0 && listKind < kListKinds)
        g_kindReaders[listKind] = reader;
}

PROGRAM_LINK("SetRegisterResultFetch", g_fetch);
PROGRAM_LINK("SetProductListLock", g_productListLock);
PROGRAM_LINK_AWAITING("SetRegisterAreaWriter", g_areaWriter, "an area without a writer of its own");
PROGRAM_LINK("SetRegisterAreaWriterFor(EtherNet/IP lists)",
             g_kindWriters[LIST_EIP_SINTS].load() && g_kindWriters[LIST_EIP_INTS].load() &&
                 g_kindWriters[LIST_EIP_DINTS].load() && g_kindWriters[LIST_EIP_REALS].load());
PROGRAM_LINK("SetRegisterAreaReaderFor(EtherNet/IP and QNT lists)",
             g_kindReaders[LIST_EIP_SINTS].load() && g_kindReaders[LIST_EIP_INTS].load() &&
                 g_kindReaders[LIST_EIP_DINTS].load() && g_kindReaders[LIST_EIP_REALS].load() &&
                 g_kindReaders[LIST_QNT_OUTPUT].load() && g_kindReaders[LIST_QNT_IMPORT].load());

int CRegisterToken::Load(CZorIStream& in) {
    name = ReadQuotedString(in, kMaxNameChars + 1);
    uint8_t b = 0;
    in.ReadUChar(&b);
    registerType = b;
    in.ReadUChar(&b);
    option = b;
    in.ReadShort(&address);
    in.ReadShort(&spare);
    in.ReadShort(&count);
    switch (kind) {
    case TOKEN_NAMED:
        return 0;
    case TOKEN_CONSTANT:
        switch (registerType) {
        case REG_U8: {
            uint8_t v = 0;
            in.ReadUChar(&v);
            constant.integer = v;
            return 0;
        }
        case REG_I16: {
            int16_t v = 0;
            in.ReadShort(&v);
            constant.integer = v;
            return 0;
        }
        case REG_I32: {
            int32_t v = 0;
            in.ReadInt(&v);
            constant.integer = v;
            return 0;
        }
        case REG_I64:
            return in.ReadInt64(&constant.integer), 0;
        case REG_FLOAT: {
            float v = 0;
            in.ReadFloat(&v);
            constant.real = v;
            return 0;
        }
        case REG_DOUBLE:
            return in.ReadDouble(&constant.real), 0;
        case REG_STRING:
            constantString = ReadQuotedString(in, count + 2);
            return 0;
        default:
            return -4;
        }
    case TOKEN_RESULT:
        in.ReadShort(&source);
        in.ReadShort(&resultId);
        in.ReadShort(&secondId);
        in.ReadShort(&elementIndex);
        in.ReadShort(&outputNumber);
        return 0;
    case TOKEN_PRODUCT_OLD: {
        int16_t unused = 0;
        in.ReadShort(&unused);
        in.ReadShort(&resultId);
        in.ReadShort(&secondId);
        in.ReadShort(&elementIndex);
        source = -1;
        kind = TOKEN_RESULT;
        return 0;
    }
    case TOKEN_SYSTEM_OLD:
        in.ReadShort(&resultId);
        in.ReadShort(&secondId);
        in.ReadShort(&elementIndex);
        source = -2;
        kind = TOKEN_RESULT;
        return 0;
    default:
        return -4;
    }
}

int CRegisterToken::Save(CZorOStream& out) {
    out.WriteUChar(static_cast<uint8_t>(kind));
    out.WriteString(QuoteString(name));
    out.WriteUChar(static_cast<uint8_t>(registerType));
    out.WriteUChar(static_cast<uint8_t>(option));
    out.WriteShort(address);
    out.WriteShort(spare);
    out.WriteShort(count);
    if (kind == TOKEN_CONSTANT) {
        switch (registerType) {
        case REG_U8:
            return out.WriteUChar(static_cast<uint8_t>(constant.integer)), 0;
        case REG_I16:
            return out.WriteShort(static_cast<int16_t>(constant.integer)), 0;
        case REG_I32:
            return out.WriteInt(static_cast<int32_t>(constant.integer)), 0;
        case REG_I64:
            return out.WriteInt64(constant.integer), 0;
        case REG_FLOAT:
            return out.WriteFloat(static_cast<float>(constant.real)), 0;
        case REG_DOUBLE:
            return out.WriteDouble(constant.real), 0;
        case REG_STRING:
            return out.WriteString(QuoteString(constantString)), 0;
        default:
            return -4;
        }
    }
    if (kind == TOKEN_RESULT) {
        out.WriteShort(source);
        out.WriteShort(resultId);
        out.WriteShort(secondId);
        out.WriteShort(elementIndex);
        out.WriteShort(outputNumber);
    }
    return 0;
}

int ConvertRegisterValue(CRegisterToken* token, const RegisterResultValue& value) {
    const char* sig = value.signature;
    if (*sig == '[')
        ++sig;
    bool isString = std::strcmp(sig, "LZOR/String;") == 0;
    bool isReal = std::strcmp(sig, "F") == 0 || std::strcmp(sig, "D") == 0;
    bool isInteger = std::strlen(sig) == 1 && std::strchr("BCSIJ", *sig);
    if (!isString && !isReal && !isInteger)
        return -8;
    int64_t i = value.integer;
    char c = *sig;
    // Integers by their signature: "B" and "C" zero-extended, the others signed.
    if (c == 'B')
        i = static_cast<uint8_t>(i);
    else if (c == 'C')
        i = static_cast<uint16_t>(i);
    else if (c == 'S')
        i = static_cast<int16_t>(i);
    else if (c == 'I')
        i = static_cast<int32_t>(i);
    switch (token->registerType) {
    case REG_U8:
    case REG_I16:
    case REG_I32:
    case REG_I64: {
        int64_t v;
        if (isString)
            v = token->registerType == REG_I64 ? std::strtoll(value.text, nullptr, 10)
                                               : std::atoi(value.text);
        else if (isReal)
            v = token->registerType == REG_I64 || token->registerType == REG_U8
                    ? Truncate<int64_t>(value.real)
                    : Truncate<int32_t>(value.real);
        else
            v = i;
        if (token->registerType == REG_U8)
            v = static_cast<uint8_t>(v);
        else if (token->registerType == REG_I16)
            v = static_cast<int16_t>(v);
        else if (token->registerType == REG_I32)
            v = static_cast<int32_t>(v);
        token->current.integer = v;
        return 0;
    }
    case REG_FLOAT:
    case REG_DOUBLE:
        token->current.real = isString ? std::atof(value.text) : isReal ? value.real : static_cast<double>(i);
        if (token->registerType == REG_FLOAT)
            token->current.real = static_cast<float>(token->current.real);
        return 0;
    case REG_STRING: {
        char text[64];
        if (isString) {
            token->currentString = value.text;
            return 0;
        }
        if (isReal)
            std::snprintf(text, sizeof text, "%f", value.real);
        else if (c == 'C')
            std::snprintf(text, sizeof text, "%c", static_cast<char>(i));
        else
            std::snprintf(text, sizeof text, "%" PRId64, i);
        token->currentString = text;
        return 0;
    }
    default:
        return -8;
    }
}

int EvaluateRegisterToken(CRegisterToken* token, void* product, void* image) {
    if (!token || !product || token->source == 0 || !g_fetch)
        return -4;
    RegisterResultValue value;
    int r = g_fetch(product, image, *token, &value);
    if (r != 0)
        return r == -3 ? -3 : -4;
    token->valid = 1;
    ConvertRegisterValue(token, value); // -8 keeps the previous value, still written
    return 0;
}

std::unique_ptr<CRegisterToken> CRegisterList::NewToken(int kind) {
    return std::unique_ptr<CRegisterToken>(new (std::nothrow) CRegisterToken(kind));
}

int CRegisterList::AddToken(std::unique_ptr<CRegisterToken> token) {
    if (!token)
        return -1;
    m_tokens.push_back(std::move(token));
    return 0;
}

void CRegisterList::DeleteToken(int index) {
    if (index >= 0 && index < Count())
        m_tokens.erase(m_tokens.begin() + index);
}

void CRegisterList::DeleteAllTokens() {
    while (!m_tokens.empty())
        m_tokens.pop_back();
}

int CRegisterList::CheckRange(int address, int count) {
    int size = SpaceSize();
    if (address < 0 || address >= size || count < 0 || address + count > size)
        return -4;
    return 0;
}

int CRegisterList::Save(CZorOStream& out) {
    out.WriteShort(static_cast<int16_t>(Count()));
    for (auto& t : m_tokens) {
        int r = t->Save(out);
        if (r != 0)
            return r;
    }
    return 0;
}

int CRegisterList::Load(CZorIStream& in) {
    int16_t n = 0;
    // A count with nothing behind it, or a token cut short, is read past the end: that is a failure,
    // never a token of zeros.
    if (in.ReadShort(&n) != 0 || in.HasFailed() || in.AtEnd())
        return -8;
    for (int i = 0; i < n; ++i) {
        uint8_t kind = 0;
        if (in.ReadUChar(&kind) != 0 || in.AtEnd())
            return 0; // keeps the tokens read so far
        auto token = NewToken(kind);
        if (!token)
            return -1;
        if (token->Load(in) != 0 || in.HasFailed() || in.AtEnd())
            return 0; // keeps the tokens read so far
        m_tokens.push_back(std::move(token));
    }
    return 0;
}

int CRegisterList::UpdateTokens(void* product, void* image) {
    int result = 0;
    for (auto& t : m_tokens) {
        t->valid = 0;
        if (t->kind == TOKEN_CONSTANT) {
            t->valid = 1;
            if (t->registerType == REG_STRING)
                t->currentString = t->constantString;
            else
                t->current = t->constant;
        } else if (t->kind == TOKEN_RESULT) {
            EvaluateRegisterToken(t.get(), product, image);
        }
        result = WriteToken(t.get());
    }
    return result;
}

namespace {

// A type-7 value cut to count - 1 characters.
CZORString LimitedString(const CRegisterToken* t) {
    int limit = t->count - 1;
    if (limit < 0)
        limit = 0;
    return t->currentString.GetLength() > limit ? t->currentString.Left(limit) : t->currentString;
}

} // namespace

int CZORRegisterList::SpaceSize() {
    return RegMemGetSize();
}

int CZORRegisterList::WriteToken(CRegisterToken* t) {
    if (!t->valid)
        return 0;
    int r;
    switch (t->registerType) {
    case REG_U8:
        r = RegMemWriteU8(t->address, static_cast<uint8_t>(t->current.integer));
        break;
    case REG_I16:
        r = RegMemWriteS16(t->address, static_cast<int16_t>(t->current.integer));
        break;
    case REG_I32:
        r = RegMemWriteS32(t->address, static_cast<int32_t>(t->current.integer));
        break;
    case REG_I64:
        r = RegMemWriteS64(t->address, t->current.integer);
        break;
    case REG_FLOAT:
        r = RegMemWriteFloat(t->address, static_cast<float>(t->current.real));
        break;
    case REG_DOUBLE:
        r = RegMemWriteDouble(t->address, t->current.real);
        break;
    case REG_STRING:
        r = RegMemWriteString(t->address, LimitedString(t));
        break;
    default:
        return 0;
    }
    return r == 0 ? 0 : -7;
}

int CModbusRegisterList::WriteToken(CRegisterToken* t) {
    if (!t->valid)
        return 0;
    int r;
    switch (t->registerType) {
    case REG_U8:
        return -7;
    case REG_I16:
        r = ModbusWriteRegister(t->address, static_cast<uint16_t>(t->current.integer), 1);
        break;
    case REG_I32:
        r = ModbusWriteInt(t->address, static_cast<int32_t>(t->current.integer), 1);
        break;
    case REG_I64:
        r = ModbusWriteLong(t->address, t->current.integer, 1);
        break;
    case REG_FLOAT:
        r = ModbusWriteFloat(t->address, static_cast<float>(t->current.real), 1);
        break;
    case REG_DOUBLE:
        r = ModbusWriteDouble(t->address, t->current.real, 1);
        break;
    case REG_STRING:
        r = ModbusWriteString(t->address, LimitedString(t), 1);
        break;
    default:
        return 0;
    }
    return r == 0 ? 0 : -7;
}

int CAreaRegisterList::WriteToken(CRegisterToken* t) {
    if (!t->valid)
        return 0;
    unsigned bit = 1u << t->registerType;
    if (m_refused & bit)
        return -7;
    if (!(m_writable & bit))
        return 0;
    // No owner of the area installed: the space refuses the write.
    RegisterAreaWriter writer = m_kind >= 0 && m_kind < kListKinds ? g_kindWriters[m_kind].load() : nullptr;
    if (!writer)
        writer = g_areaWriter;
    return writer && writer(m_kind, *t) == 0 ? 0 : -7;
}

int CRegisterList::SendTokens(TMState* session) {
    CPort* port = session->peer ? session->peer : session->port;
    StreamWriteShort(session->reply, static_cast<int16_t>(Count()));
    MsgStreamSendReply(session->reply, port, kReplyTimeoutMs);
    for (auto& t : m_tokens) {
        t->Save(*session->reply);
        MsgStreamSendReply(session->reply, port, kReplyTimeoutMs);
    }
    return 0;
}

int CRegisterList::AddTokenFromRequest(TMState* session) {
    CMsgStream* in = session->request;
    auto token = NewToken(StreamReadUChar(in));
    if (!token)
        return 1;
    if (token->Load(*in) != 0 || CheckRange(token->address, token->count) != 0)
        return 1;
    ProductListGuard guard;
    return AddToken(std::move(token)) == 0 ? 0 : 1;
}

int CRegisterList::ReplaceTokenFromRequest(TMState* session) {
    CMsgStream* in = session->request;
    int16_t index = StreamReadShort(in);
    if (index < 0 || index >= Count() || !m_tokens[index])
        return 1;
    CRegisterToken* t = m_tokens[index].get();
    ProductListGuard guard;
    t->kind = StreamReadUChar(in);
    if (t->Load(*in) != 0 || CheckRange(t->address, t->count) != 0)
        return 1;
    return 0;
}

int CRegisterList::DeleteTokenFromRequest(TMState* session) {
    CMsgStream* in = session->request;
    if (StreamPeekByte(in) == '\r') {
        ProductListGuard guard;
        DeleteAllTokens();
        return 0;
    }
    int16_t index = StreamReadShort(in);
    ProductListGuard guard;
    DeleteToken(index);
    return 0;
}

// ---- Values and dumps for the background terminal ----

namespace {

constexpr int kDumpTimeoutMs = 2000;
constexpr int kZorDumpLimit = 16384;
constexpr int kModbusDumpLimit = 8192;

// Writes one typed value; an unreadable register goes out as 0.
template <class T>
void SendRead(CZorOStream& out, int (*read)(int32_t, T*), int32_t address, int (CZorOStream::*write)(T)) {
    T v{};
    if (read(address, &v) != 0)
        v = T{};
    (out.*write)(v);
}

void SendQuoted(CZorOStream& out, const CZORString& text, int count) {
    CZORString limited = text;
    if (count >= 0 && limited.GetLength() > count)
        limited = limited.Left(count);
    out.WriteString(QuoteString(limited));
}

// Start and count cut to the space as record 16 asks.
void ClipToSpace(int limit, int& start, int& count) {
    if (start < 0)
        start = 0;
    if (count < 0 || start >= limit)
        count = 0;
    else if (count > limit - start)
        count = limit - start;
}

int SendSpaceDump(CMsgStream* stream, CPort* port, int kind, int start, int count,
                  void (*element)(CMsgStream* stream, int index)) {
    if (!stream || !port)
        return -4;
    StreamWriteUChar(stream, 48);
    StreamWriteUChar(stream, 16);
    StreamWriteShort(stream, static_cast<int16_t>(kind));
    StreamWriteShort(stream, static_cast<int16_t>(start));
    StreamWriteShort(stream, static_cast<int16_t>(count));
    for (int i = 0; i < count; ++i)
        element(stream, start + i);
    return MsgStreamSendAsync(stream, port, kDumpTimeoutMs);
}

} // namespace

int CRegisterList::SendTokenValue(CRegisterToken*, CZorOStream&) {
    return 0; // a list without a space of its own sends nothing
}

int CZORRegisterList::SendTokenValue(CRegisterToken* t, CZorOStream& out) {
    switch (t->registerType) {
    case REG_U8:
        SendRead<uint8_t>(out, RegMemReadU8, t->address, &CZorOStream::WriteUChar);
        return 0;
    case REG_I16:
        SendRead<int16_t>(out, RegMemReadS16, t->address, &CZorOStream::WriteShort);
        return 0;
    case REG_I32:
        SendRead<int32_t>(out, RegMemReadS32, t->address, &CZorOStream::WriteInt);
        return 0;
    case REG_I64:
        SendRead<int64_t>(out, RegMemReadS64, t->address, &CZorOStream::WriteInt64);
        return 0;
    case REG_FLOAT:
        SendRead<float>(out, RegMemReadFloat, t->address, &CZorOStream::WriteFloat);
        return 0;
    case REG_DOUBLE:
        SendRead<double>(out, RegMemReadDouble, t->address, &CZorOStream::WriteDouble);
        return 0;
    case REG_STRING: {
        CZORString text;
        if (RegMemReadString(t->address, &text) != 0)
            text = "";
        SendQuoted(out, text, t->count);
        return 0;
    }
    default:
        return -4;
    }
}

int CModbusRegisterList::SendTokenValue(CRegisterToken* t, CZorOStream& out) {
    switch (t->registerType) {
    case REG_I16: {
        uint16_t v = 0;
        if (ModbusReadRegister(t->address, &v) != 0)
            v = 0;
        out.WriteShort(static_cast<int16_t>(v));
        return 0;
    }
    case REG_I32:
        SendRead<int32_t>(out, ModbusReadInt, t->address, &CZorOStream::WriteInt);
        return 0;
    case REG_I64:
        SendRead<int64_t>(out, ModbusReadLong, t->address, &CZorOStream::WriteInt64);
        return 0;
    case REG_FLOAT:
        SendRead<float>(out, ModbusReadFloat, t->address, &CZorOStream::WriteFloat);
        return 0;
    case REG_DOUBLE:
        SendRead<double>(out, ModbusReadDouble, t->address, &CZorOStream::WriteDouble);
        return 0;
    case REG_STRING: {
        CZORString text;
        if (ModbusReadString(t->address, &text, t->count) != 0)
            text = "";
        SendQuoted(out, text, t->count);
        return 0;
    }
    default:
        return -4;
    }
}

int CAreaRegisterList::SendTokenValue(CRegisterToken* t, CZorOStream& out) {
    RegisterAreaReader reader = m_kind >= 0 && m_kind < kListKinds ? g_kindReaders[m_kind].load() : nullptr;
    if (!reader)
        return -4;
    RegisterAreaValue v;
    int r = reader(m_kind, *t, v);
    if (r == -4 || r == -7)
        return r;
    if (r != 0)
        v = RegisterAreaValue{}; // a register the area cannot read is sent as 0
    switch (t->registerType) {
    case REG_U8:
        out.WriteUChar(static_cast<uint8_t>(v.integer));
        return 0;
    case REG_I16:
        out.WriteShort(static_cast<int16_t>(v.integer));
        return 0;
    case REG_I32:
        out.WriteInt(static_cast<int32_t>(v.integer));
        return 0;
    case REG_I64:
        out.WriteInt64(v.integer);
        return 0;
    case REG_FLOAT:
        out.WriteFloat(static_cast<float>(v.real));
        return 0;
    case REG_DOUBLE:
        out.WriteDouble(v.real);
        return 0;
    case REG_STRING:
        SendQuoted(out, v.text, t->count);
        return 0;
    default:
        return -4;
    }
}

int CRegisterList::SendDump(CMsgStream* stream, CPort* port) {
    if (!stream || !port)
        return -4;
    const CProduct* product = static_cast<const CProduct*>(m_owner);
    StreamWriteUChar(stream, 48);
    StreamWriteUChar(stream, 15);
    StreamWriteShort(stream, static_cast<int16_t>(product ? GetProductHandle(product) : -1));
    StreamWriteShort(stream, static_cast<int16_t>(m_kind));
    StreamWriteShort(stream, static_cast<int16_t>(Count()));
    for (const auto& token : m_tokens) {
        if (int r = SendTokenValue(token.get(), *stream); r != 0) {
            MsgStreamReset(stream);
            return r;
        }
    }
    return MsgStreamSendAsync(stream, port, kDumpTimeoutMs);
}

int SendZorRegisterDump(CMsgStream* stream, CPort* port, int start, int count) {
    ClipToSpace(kZorDumpLimit, start, count);
    return SendSpaceDump(stream, port, LIST_ZOR, start, count, [](CMsgStream* s, int index) {
        uint8_t v = 0;
        if (RegMemReadU8(index, &v) != 0)
            v = 0;
        StreamWriteUChar(s, v);
    });
}

int SendModbusRegisterDump(CMsgStream* stream, CPort* port, int start, int count) {
    ClipToSpace(kModbusDumpLimit, start, count);
    return SendSpaceDump(stream, port, LIST_MODBUS, start, count, [](CMsgStream* s, int index) {
        uint16_t v = 0;
        if (ModbusReadRegister(index, &v) != 0)
            v = 0;
        StreamWriteUShort(s, v);
    });
}
