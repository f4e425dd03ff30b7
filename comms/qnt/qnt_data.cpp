/*
 * Turns a peer's command block into actions on the inspection and builds the status block that
 * answers it. Control bits are compared with the previous command, so one-time actions run on a
 * rising edge while level bits are applied from their current value. The data bytes pass through
 * two process-wide blocks: received commands fill the import block, and register tokens fill the
 * output block that goes out with the status. QntResetLink must prepare the link state before the
 * first command, since edges, acknowledge and the inspection counter are all relative to it.
 */
#include "comms/qnt/qnt_data.h"

#include "comms/register/register_list.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/dio/digital_io.h"
#include "inspection/product/product.h"
#include "inspection/sync/sync_controller.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kLevelRegister = 20; // bit 8 of the 32-bit value there follows command bit 2
constexpr uint32_t kLevelBit = 1u << 8;
constexpr int kHeartbeatMs = 1000;

int Index(int index) {
    // Maps any integer to 0..255, so the callers need only an upper bound check: 256 becomes 0,
    // and -1 becomes 255, which is past the block and refused.
    return index & 0xFF;
}

bool Bit(uint64_t word, int n) {
    return (word >> n) & 1;
}

} // namespace

void CQNTData::Clear() {
    // Written byte by byte because the array is volatile, which a plain memset does not accept.
    for (auto& b : bytes)
        b = 0;
}

int CQNTData::SetByte(int index, uint8_t value) {
    index = Index(index);
    if (index > QNT_DATA_BYTES - 1)
        return QNT_REFUSED;
    bytes[index] = value;
    return 0;
}

int CQNTData::SetInt(int index, int32_t value) {
    index = Index(index);
    // All four bytes must fit, so 56 is the last usable index.
    if (index > QNT_DATA_BYTES - 4)
        return QNT_REFUSED;
    uint32_t v = static_cast<uint32_t>(value);
    // Most significant byte first, whatever the processor's own order: 0x01020304 is stored as 01
    // 02 03 04. GetInt rebuilds the value in the same order.
    for (int i = 0; i < 4; ++i)
        bytes[index + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return 0;
}

int CQNTData::SetFloat(int index, float value) {
    int32_t bits;
    // Copies the bit pattern, not the numeric value, so 1.0 travels as 3F 80 00 00.
    std::memcpy(&bits, &value, sizeof bits);
    return SetInt(index, bits);
}

int CQNTData::SetString(int index, const char* text) {
    index = Index(index);
    size_t length = text ? std::strlen(text) : 0;
    // Text that does not fit is refused as a whole and not cut; a null text counts as empty and
    // stores just the terminator.
    if (index + length + 1 >= static_cast<size_t>(QNT_DATA_BYTES))
        return QNT_REFUSED;
    for (size_t i = 0; i < length; ++i)
        bytes[index + i] = static_cast<uint8_t>(text[i]);
    bytes[index + length] = 0;
    return 0;
}

int CQNTData::GetByte(int index, uint8_t* value) const {
    index = Index(index);
    if (index > QNT_DATA_BYTES - 1 || !value)
        return QNT_REFUSED;
    *value = bytes[index];
    return 0;
}

int CQNTData::GetInt(int index, int32_t* value) const {
    index = Index(index);
    if (index > QNT_DATA_BYTES - 4 || !value)
        return QNT_REFUSED;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | bytes[index + i];
    *value = static_cast<int32_t>(v);
    return 0;
}

int CQNTData::GetFloat(int index, float* value) const {
    int32_t bits;
    if (!value || GetInt(index, &bits) != 0)
        return QNT_REFUSED;
    std::memcpy(value, &bits, sizeof bits);
    return 0;
}

int CQNTData::GetString(int index, char* destination, int size) const {
    index = Index(index);
    // The check uses the full destination size, not the length of the stored text: at index 50 a
    // size of 11 is refused even if the text there is short.
    if (!destination || size < 1 || index + size > QNT_DATA_BYTES)
        return QNT_REFUSED;
    int i = 0;
    for (; i < size - 1; ++i) {
        destination[i] = static_cast<char>(bytes[index + i]);
        if (destination[i] == 0)
            return 0;
    }
    destination[i] = 0;
    return 0;
}

CQNTData& GetQntImportData() {
    static CQNTData block;
    return block;
}

CQNTData& GetQntOutputData() {
    static CQNTData block;
    return block;
}

int QntWriteRegisterToken(int, const CRegisterToken& t) {
    CQNTData& out = GetQntOutputData();
    int index = t.address & 0xFF;
    switch (t.registerType) {
    case REG_U8:
        return out.SetByte(index, static_cast<uint8_t>(t.current.integer));
    case REG_I16:
        // The cast to 16 bits comes first so that the sign spreads over all four bytes: -2 is
        // stored as FF FF FF FE.
        return out.SetInt(index, static_cast<int16_t>(t.current.integer));
    case REG_I32:
        return out.SetInt(index, static_cast<int32_t>(t.current.integer));
    case REG_FLOAT:
        return out.SetFloat(index, static_cast<float>(t.current.real));
    case REG_STRING: {
        // The token's count includes the terminator, so a count of 10 keeps at most 9 characters,
        // and a count of 0 or less writes an empty string.
        int limit = t.count - 1 < 0 ? 0 : t.count - 1;
        CZORString text = t.currentString.GetLength() > limit ? t.currentString.Left(limit) : t.currentString;
        return out.SetString(index, text);
    }
    default:
        return QNT_REFUSED;
    }
}

int QntReadRegisterToken(int, const CRegisterToken& t, RegisterAreaValue& v) {
    const CQNTData& block = t.kind == TOKEN_NAMED ? GetQntImportData() : GetQntOutputData();
    int index = t.address & 0xFF;
    switch (t.registerType) {
    case REG_U8: {
        uint8_t b = 0;
        int r = block.GetByte(index, &b);
        // Set even when GetByte refuses the index; the value is then 0 and the return code tells
        // the difference.
        v.integer = b;
        return r;
    }
    case REG_I32: {
        int32_t i = 0;
        int r = block.GetInt(index, &i);
        v.integer = i;
        return r;
    }
    case REG_FLOAT: {
        float f = 0;
        int r = block.GetFloat(index, &f);
        v.real = f;
        return r;
    }
    case REG_STRING: {
        char text[QNT_DATA_BYTES + 1] = {};
        int size = t.count < 0 ? 1 : std::min(t.count + 1, QNT_DATA_BYTES + 1);
        int r = block.GetString(index, text, size);
        v.text = text;
        return r;
    }
    case REG_I16:
    case REG_I64:
    case REG_DOUBLE:
        return -7;
    default:
        return -4;
    }
}

// Takes the current run and trigger state as the previous command, so a first block that merely
// confirms them does not count as a change. The action bits start at 0, so one that is already set
// in the first block runs. The shared data blocks are left alone.
void QntResetLink(QntLinkState& s) {
    s.result = 0;
    s.previousCommand = 0;
    if (IsInspectionEnabled())
        s.previousCommand |= 0x40;
    if (GetTriggerMode() == 0)
        s.previousCommand |= 0x20;
    s.countBase = static_cast<uint32_t>(GetInspectionCount());
    s.heartbeatTime = 0;
    s.heartbeat = false;
    s.acknowledge = false;
}

namespace {

// The edge-triggered steps in their order; the result code, 0 when all ran.
uint8_t RunSteps(QntLinkState& s, uint8_t rising, int productId, bool& acted) {
    if (rising & 0x08) {
        acted = true;
        if (CProduct* p = GetInspectionProduct()) {
            int r = SaveProduct(p);
            ReleaseProductRef(p);
            if (r != 0)
                return QNT_RESULT_SAVE_FAILED;
        }
    }
    if (rising & 0x10) {
        acted = true;
        s.countBase = static_cast<uint32_t>(GetInspectionCount());
        GetQntImportData().Clear();
        GetQntOutputData().Clear();
    }
    if (rising & 0x02) {
        acted = true;
        CProduct* p = FindProductById(productId);
        if (!p)
            return QNT_RESULT_NO_PRODUCT;
        SelectInspectionProduct(p);
        ReleaseProductRef(p);
    }
    if (rising & 0x01) {
        acted = true;
        CProduct* p = GetInspectionProduct();
        // The mode tested is the one in force before this block, because QntProcessCommand applies
        // bit 0x20 only after the steps.
        bool refused = !p || GetTriggerMode() == 1;
        ReleaseProductRef(p);
        if (refused)
            return QNT_RESULT_TRIGGER_REFUSED;
        TriggerInspection(IsInspectionEnabled() ? 1 : 0);
    }
    return QNT_RESULT_OK;
}

} // namespace

void QntProcessCommand(QntLinkState& s, const uint8_t* block, int length) {
    if (!block || length < QNT_HEADER_BYTES)
        return;
    uint8_t b = block[0];
    // Keeps the bits that are set now but were clear before: 0x43 after 0x41 gives 0x02, so only
    // the product selection runs.
    uint8_t rising = static_cast<uint8_t>(b & ~s.previousCommand);
    int productId = block[2] << 8 | block[3];
    bool acted = false;
    uint8_t result = RunSteps(s, rising, productId, acted);
    if (result == QNT_RESULT_OK) {
        uint32_t level = 0;
        // Changes only bit 8 and keeps the rest, so 0x0300 becomes 0x0200 when the command bit is
        // clear. Nothing is written if the read fails.
        if (RegMemReadU32(kLevelRegister, &level) == 0)
            RegMemWriteU32(kLevelRegister, (b & 0x04) ? level | kLevelBit : level & ~kLevelBit);
        uint8_t triggerMode = (b & 0x20) ? 0 : 1;
        if (GetTriggerMode() != triggerMode)
            SetTriggerMode(triggerMode);
        bool run = (b & 0x40) != 0;
        if (IsInspectionEnabled() != run)
            SetRunMode(run);
    } else {
        // Success does not reset this field, so the code of a failure stays in the status until
        // another failure replaces it or the link is reset.
        s.result = result;
    }
    // Toggled at most once per block, for an action or a change of bits 0x04, 0x20 or 0x40. A peer
    // that repeats the same block sees no further change.
    if (acted || ((b ^ s.previousCommand) & 0x64))
        s.acknowledge = !s.acknowledge;
    // Stored after failures as well, so a failed action is not retried until its bit has dropped
    // and risen again.
    s.previousCommand = b;
    // A 32-byte gateway block carries 28 data bytes, and import bytes 28 to 59 then keep their
    // contents. Copying after the steps means that a clear command still leaves this block's own
    // data in place.
    int n = length - QNT_HEADER_BYTES;
    if (n > QNT_DATA_BYTES)
        n = QNT_DATA_BYTES;
    CQNTData& import = GetQntImportData();
    for (int i = 0; i < n; ++i)
        import.bytes[i] = block[QNT_HEADER_BYTES + i];
}

void QntBuildStatus(QntLinkState& s, uint8_t* block, int length) {
    if (!block || length <= 0)
        return;
    uint64_t outputs = GetOutputFunctionState();
    uint8_t status = 0;
    if (Bit(outputs, 3))
        status |= 0x01;
    if (Bit(outputs, 4))
        status |= 0x04;
    if (Bit(outputs, 12))
        status |= 0x08;
    if (s.acknowledge)
        status |= 0x40;
    if (s.heartbeat)
        status |= 0x80;
    int32_t now = KSGetTicks();
    // Flips after the status byte was composed, so the new heartbeat value appears in the next
    // block.
    if (now - s.heartbeatTime >= kHeartbeatMs) {
        s.heartbeat = !s.heartbeat;
        s.heartbeatTime = now;
    }
    uint8_t header[QNT_HEADER_BYTES] = {
        status, s.result, static_cast<uint8_t>(static_cast<uint32_t>(GetInspectionCount()) - s.countBase),
        static_cast<uint8_t>(outputs >> 32)};
    for (int i = 0; i < QNT_HEADER_BYTES && i < length; ++i)
        block[i] = header[i];
    // Negative for a block shorter than the header, in which case the data loop does not run.
    int n = length - QNT_HEADER_BYTES;
    if (n > QNT_DATA_BYTES)
        n = QNT_DATA_BYTES;
    const CQNTData& output = GetQntOutputData();
    for (int i = 0; i < n; ++i)
        block[QNT_HEADER_BYTES + i] = output.bytes[i];
}
