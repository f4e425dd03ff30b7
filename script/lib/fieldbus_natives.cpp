/*
 * Connects scripts to the robot drivers and to the QNT, Modbus and EtherNet/IP data areas. A
 * native pops its arguments last one first, narrows the value to the width of the target and
 * pushes what the driver call returned. Writers consult Suppressed after popping and push 0
 * without touching the driver when outputs are suppressed; reads ignore the suppression. Reads
 * push the value rather than a status, so a failure shows up as 0, an empty string or, for Modbus
 * strings, a null reference.
 */
#include "script/lib/fieldbus_natives.h"

#include "comms/eip/eip_data_areas.h"
#include "comms/modbus/modbus_image.h"
#include "comms/qnt/qnt_data.h"
#include "comms/robot/fanuc_driver.h"
#include "comms/robot/motoman_driver.h"
#include "script/lib/jstring.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_runtime.h"

#include <new>

namespace {

// Null both for a missing run time and for one without a current frame; FRAME_OR_FAIL turns either
// into an error.
CJVMFrame* Frame(CJVMRunTime* run) {
    return run ? run->CurrentFrame() : nullptr;
}

// Dereferences run without a test, so it may be called only after Frame has returned a frame.
bool Suppressed(CJVMRunTime* run) {
    return run->OutputsSuppressed() != 0;
}

// The text of a popped string argument; a null reference or a string without text is empty.
CZORString TakeText(jObject* object) {
    // The text is copied out before the release, since the string may not outlive it. An object of
    // another class also yields empty text, and its reference is given back just the same.
    CZORString text;
    if (object && object->IsClass("LZOR/String;"))
        text = static_cast<jString*>(object)->m_text;
    jObject::Release(object);
    return text;
}

// The (int, String) arguments of the string writers; the string's reference is given back
// whether the int pops or not.
int PopIntAndText(CJVMFrame* f, int32_t* value, CZORString* text) {
    // The string is the last argument and so comes off first. A null is accepted here and becomes
    // empty text in TakeText.
    jObject* object = nullptr;
    f->PopNullableReference(&object);
    const int rc = f->PopInt(value);
    *text = TakeText(object);
    return rc;
}

int PushNewString(CJVMFrame* frame, const char* text) {
    // The nothrow form makes lack of memory a null pointer, which is reported as an error code
    // instead of an exception.
    jString* s = new (std::nothrow) jString(text);
    if (!s)
        return JVM_ERR_NO_MEMORY;
    return frame->PushReference(s);
}

int PushNewString(CJVMFrame* frame, const CZORString& text) {
    jString* s = new (std::nothrow) jString(text);
    if (!s)
        return JVM_ERR_NO_MEMORY;
    return frame->PushReference(s);
}

// Pops the arguments of a one-int-one-value write; the pop result.
template <typename T, typename PopFn> int PopIndexAnd(CJVMFrame* f, int32_t* index, T* value, PopFn pop) {
    (f->*pop)(value);
    // The index is the first argument and therefore lies below the value. T and the pop member
    // have to match, such as float with PopFloat; the code returned is that of the index.
    return f->PopInt(index);
}

} // namespace

// Declares f for the code that follows and leaves the native if there is no frame, so it belongs
// at the start of the body.
#define FRAME_OR_FAIL                                                                                        \
    CJVMFrame* f = Frame(run);                                                                               \
    if (!f)                                                                                                  \
        return JVM_ERR_EMPTY;

// ---- Fanuc ----

int NativeFanucSetup2(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t n = 0, m = 0;
    f->PopInt(&m);
    if (int rc = f->PopInt(&n); rc != 0)
        return rc;
    // The two-argument form is the three-argument one with format 0.
    return f->PushInt(Suppressed(run) ? 0 : FanucSetup(n, m, 0));
}

int NativeFanucSetup3(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t n = 0, m = 0, format = 0;
    f->PopInt(&format);
    f->PopInt(&m);
    if (int rc = f->PopInt(&n); rc != 0)
        return rc;
    return f->PushInt(Suppressed(run) ? 0 : FanucSetup(n, m, format));
}

int NativeFanucWriteReg(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t number = 0, value = 0;
    if (int rc = PopIndexAnd(f, &number, &value, &CJVMFrame::PopInt); rc != 0)
        return rc;
    return f->PushInt(Suppressed(run) ? 0 : FanucWriteReg(number, value));
}

int NativeFanucWritePReg(CJVMRunTime* run) {
    FRAME_OR_FAIL
    double values[6] = {};
    // Popped from the end, so values[0] receives the first of the six numbers. The register number
    // lies beneath them.
    for (int i = 5; i >= 0; --i)
        f->PopDouble(&values[i]);
    int32_t number = 0;
    if (int rc = f->PopInt(&number); rc != 0)
        return rc;
    // The number is checked before the suppression.
    if ((number & 0xFF) > FANUC_MAX_POSITIONS)
        return f->PushInt(-1);
    // Only the low byte was held against the limit: 0x105 is tested as 5. The number is passed on
    // whole, upper bits included.
    return f->PushInt(Suppressed(run) ? 0 : FanucWritePReg(number, values));
}

// ---- MotoMan ----

int NativeMotoWritePVar(CJVMRunTime* run) {
    FRAME_OR_FAIL
    float values[6] = {};
    // Six floats here, where the Fanuc call takes doubles; the pop type must match what the script
    // pushed. values[0] is again the first argument.
    for (int i = 5; i >= 0; --i)
        f->PopFloat(&values[i]);
    int32_t n = 0;
    if (int rc = f->PopInt(&n); rc != 0)
        return rc;
    // Valid numbers are 0 to MOTO_POSITIONS - 1. Others push -1 even while outputs are suppressed,
    // because this test comes first.
    if (n < 0 || n >= MOTO_POSITIONS)
        return f->PushInt(-1);
    return f->PushInt(Suppressed(run) ? 0 : MotoWritePVar(n, values));
}

int NativeMotoWriteByte(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t n = 0, v = 0;
    if (int rc = PopIndexAnd(f, &n, &v, &CJVMFrame::PopInt); rc != 0)
        return rc;
    // Only the low 8 bits are sent: 300 becomes 44 and -1 becomes 255.
    return f->PushInt(Suppressed(run) ? 0 : MotoWriteByte(n, static_cast<uint8_t>(v)));
}

int NativeMotoWriteInt(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t n = 0, v = 0;
    if (int rc = PopIndexAnd(f, &n, &v, &CJVMFrame::PopInt); rc != 0)
        return rc;
    // Cut to 16 signed bits, so 40000 goes out as -25536.
    return f->PushInt(Suppressed(run) ? 0 : MotoWriteInt(n, static_cast<int16_t>(v)));
}

int NativeMotoWriteDouble(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t n = 0, v = 0;
    if (int rc = PopIndexAnd(f, &n, &v, &CJVMFrame::PopInt); rc != 0)
        return rc;
    // The value is a 32-bit integer despite the name, and is passed on unchanged; fractions go
    // through NativeMotoWriteReal.
    return f->PushInt(Suppressed(run) ? 0 : MotoWriteDouble(n, v));
}

int NativeMotoWriteReal(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t n = 0;
    float v = 0;
    if (int rc = PopIndexAnd(f, &n, &v, &CJVMFrame::PopFloat); rc != 0)
        return rc;
    return f->PushInt(Suppressed(run) ? 0 : MotoWriteReal(n, v));
}

// ---- QNT ----

namespace {

// write is a plain function pointer, so the lambdas handed in must not capture anything. They
// fetch the output block themselves, and only when the write is not suppressed.
int QntSetter(CJVMRunTime* run, CJVMFrame* f, int (*write)(int32_t index, int32_t value)) {
    int32_t index = 0, value = 0;
    if (int rc = PopIndexAnd(f, &index, &value, &CJVMFrame::PopInt); rc != 0)
        return rc;
    return f->PushInt(Suppressed(run) ? 0 : write(index, value));
}

int QntString(CJVMFrame* f, const CQNTData& block) {
    int32_t index = 0;
    if (int rc = f->PopInt(&index); rc != 0)
        return rc;
    // The buffer is one byte longer than the block and zeroed, so text that runs to the block's
    // end still has a terminator. The length limit shrinks with the index: at the last byte it is
    // 1. An index outside the block pushes an empty string, not null.
    char text[QNT_DATA_BYTES + 1] = {};
    if (index >= 0 && index < QNT_DATA_BYTES)
        block.GetString(index, text, QNT_DATA_BYTES - index);
    return PushNewString(f, text);
}

} // namespace

int NativeQNTSetOutputByte(CJVMRunTime* run) {
    FRAME_OR_FAIL
    return QntSetter(
        run, f, [](int32_t i, int32_t v) { return GetQntOutputData().SetByte(i, static_cast<uint8_t>(v)); });
}

int NativeQNTSetOutputInteger(CJVMRunTime* run) {
    FRAME_OR_FAIL
    return QntSetter(run, f, [](int32_t i, int32_t v) { return GetQntOutputData().SetInt(i, v); });
}

int NativeQNTSetOutputFloat(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t index = 0;
    float value = 0;
    if (int rc = PopIndexAnd(f, &index, &value, &CJVMFrame::PopFloat); rc != 0)
        return rc;
    // Written out instead of using QntSetter, whose function type takes an int value and would
    // lose the fraction.
    return f->PushInt(Suppressed(run) ? 0 : GetQntOutputData().SetFloat(index, value));
}

int NativeQNTSetOutputString(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t index = 0;
    CZORString text;
    if (int rc = PopIntAndText(f, &index, &text); rc != 0)
        return rc;
    // The string's reference was already given back in PopIntAndText, so neither path has anything
    // to release.
    return f->PushInt(Suppressed(run) ? 0 : GetQntOutputData().SetString(index, text));
}

namespace {

int QntByte(CJVMFrame* f, const CQNTData& block) {
    int32_t index = 0;
    if (int rc = f->PopInt(&index); rc != 0)
        return rc;
    // Starts at 0 because the result of GetByte is not examined. The byte is pushed unsigned, so
    // the script sees 0 to 255.
    uint8_t v = 0;
    block.GetByte(index, &v);
    return f->PushInt(v);
}

int QntInt(CJVMFrame* f, const CQNTData& block) {
    int32_t index = 0;
    if (int rc = f->PopInt(&index); rc != 0)
        return rc;
    int32_t v = 0;
    // A failed read is set back to 0, so whatever the call may have left in v does not reach the
    // script. The script cannot tell this from a stored 0.
    if (block.GetInt(index, &v) != 0)
        v = 0;
    return f->PushInt(v);
}

int QntFloat(CJVMFrame* f, const CQNTData& block) {
    int32_t index = 0;
    if (int rc = f->PopInt(&index); rc != 0)
        return rc;
    float v = 0;
    // Same rule as in QntInt: a failed read gives 0.
    if (block.GetFloat(index, &v) != 0)
        v = 0;
    return f->PushFloat(v);
}

} // namespace

// Reads back the same block the output setters write. The import natives further down use these
// helpers on the other block.
int NativeQNTGetOutputByte(CJVMRunTime* run) {
    FRAME_OR_FAIL
    return QntByte(f, GetQntOutputData());
}

int NativeQNTGetOutputInteger(CJVMRunTime* run) {
    FRAME_OR_FAIL
    return QntInt(f, GetQntOutputData());
}

int NativeQNTGetOutputFloat(CJVMRunTime* run) {
    FRAME_OR_FAIL
    return QntFloat(f, GetQntOutputData());
}

int NativeQNTGetOutputString(CJVMRunTime* run) {
    FRAME_OR_FAIL
    return QntString(f, GetQntOutputData());
}

// Differs from the output getter only in the block passed; no native here writes the import block.
int NativeQNTGetImportByte(CJVMRunTime* run) {
    FRAME_OR_FAIL
    return QntByte(f, GetQntImportData());
}

int NativeQNTGetImportInteger(CJVMRunTime* run) {
    FRAME_OR_FAIL
    return QntInt(f, GetQntImportData());
}

int NativeQNTGetImportFloat(CJVMRunTime* run) {
    FRAME_OR_FAIL
    return QntFloat(f, GetQntImportData());
}

int NativeQNTGetImportString(CJVMRunTime* run) {
    FRAME_OR_FAIL
    return QntString(f, GetQntImportData());
}

// ---- Modbus ----

int NativeMBWriteShort(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0, v = 0;
    if (int rc = PopIndexAnd(f, &reg, &v, &CJVMFrame::PopInt); rc != 0)
        return rc;
    // Keeps the low 16 bits: -1 is stored as 65535, and NativeMBReadShort turns that back into -1.
    return f->PushInt(Suppressed(run) ? 0 : ModbusWriteRegister(reg, static_cast<uint16_t>(v), 1));
}

int NativeMBWriteInt(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0, v = 0;
    if (int rc = PopIndexAnd(f, &reg, &v, &CJVMFrame::PopInt); rc != 0)
        return rc;
    // The int goes over whole, so unlike in the short version no bits are lost.
    return f->PushInt(Suppressed(run) ? 0 : ModbusWriteInt(reg, v, 1));
}

int NativeMBWriteLong(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0;
    int64_t v = 0;
    if (int rc = PopIndexAnd(f, &reg, &v, &CJVMFrame::PopLong); rc != 0)
        return rc;
    // The value is popped as a long to match the script's argument; only the register number is an
    // int.
    return f->PushInt(Suppressed(run) ? 0 : ModbusWriteLong(reg, v, 1));
}

int NativeMBWriteFloat(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0;
    float v = 0;
    if (int rc = PopIndexAnd(f, &reg, &v, &CJVMFrame::PopFloat); rc != 0)
        return rc;
    return f->PushInt(Suppressed(run) ? 0 : ModbusWriteFloat(reg, v, 1));
}

int NativeMBWriteDouble(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0;
    double v = 0;
    if (int rc = PopIndexAnd(f, &reg, &v, &CJVMFrame::PopDouble); rc != 0)
        return rc;
    return f->PushInt(Suppressed(run) ? 0 : ModbusWriteDouble(reg, v, 1));
}

int NativeMBWriteString(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0;
    CZORString text;
    if (int rc = PopIntAndText(f, &reg, &text); rc != 0)
        return rc;
    // A null string argument has become empty text by now and is written as such.
    return f->PushInt(Suppressed(run) ? 0 : ModbusWriteString(reg, text, 1));
}

int NativeMBReadShort(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0;
    if (int rc = f->PopInt(&reg); rc != 0)
        return rc;
    uint16_t v = 0;
    ModbusReadRegister(reg, &v);
    // The register is unsigned, and the cast restores the sign: 65535 is pushed as -1 and 40000 as
    // -25536. Values up to 32767 stay as they are.
    return f->PushInt(static_cast<int16_t>(v));
}

int NativeMBReadInt(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0, v = 0;
    if (int rc = f->PopInt(&reg); rc != 0)
        return rc;
    // The status is not examined; v was set to 0 beforehand, which is what the script gets if the
    // call stores nothing. The long, float and double reads below work the same way.
    ModbusReadInt(reg, &v);
    return f->PushInt(v);
}

int NativeMBReadLong(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0;
    int64_t v = 0;
    if (int rc = f->PopInt(&reg); rc != 0)
        return rc;
    ModbusReadLong(reg, &v);
    return f->PushLong(v);
}

int NativeMBReadFloat(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0;
    float v = 0;
    if (int rc = f->PopInt(&reg); rc != 0)
        return rc;
    ModbusReadFloat(reg, &v);
    return f->PushFloat(v);
}

int NativeMBReadDouble(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0;
    double v = 0;
    if (int rc = f->PopInt(&reg); rc != 0)
        return rc;
    ModbusReadDouble(reg, &v);
    return f->PushDouble(v);
}

int NativeMBReadString(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t reg = 0;
    if (int rc = f->PopInt(&reg); rc != 0)
        return rc;
    CZORString text;
    // A failed read pushes null, so the script can tell it from a string that is empty.
    if (ModbusReadString(reg, &text, -1) != 0)
        return f->PushReference(nullptr);
    return PushNewString(f, text);
}

// ---- EtherNet/IP ----

int NativeABRegisterWriteSINT(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t offset = 0, v = 0;
    if (int rc = PopIndexAnd(f, &offset, &v, &CJVMFrame::PopInt); rc != 0)
        return rc;
    // The value is cut to its low 8 bits: -56 and 200 both store 200. The offset turns unsigned
    // without a check here, so -1 is passed as 4294967295.
    return f->PushInt(
        Suppressed(run) ? 0 : EipWriteSint8(static_cast<uint32_t>(offset), static_cast<uint8_t>(v)));
}

int NativeABRegisterWriteINT(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t index = 0, v = 0;
    if (int rc = PopIndexAnd(f, &index, &v, &CJVMFrame::PopInt); rc != 0)
        return rc;
    // Cut to 16 signed bits: 65535 is written as -1.
    return f->PushInt(Suppressed(run) ? 0
                                      : EipWriteInt(static_cast<uint32_t>(index), static_cast<int16_t>(v)));
}

int NativeABRegisterWriteDINT(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t index = 0, v = 0;
    if (int rc = PopIndexAnd(f, &index, &v, &CJVMFrame::PopInt); rc != 0)
        return rc;
    // A DINT has 32 bits like the script's int, so only the index needs a cast.
    return f->PushInt(Suppressed(run) ? 0 : EipWriteDint(static_cast<uint32_t>(index), v));
}

int NativeABRegisterWriteREAL(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t index = 0;
    float v = 0;
    if (int rc = PopIndexAnd(f, &index, &v, &CJVMFrame::PopFloat); rc != 0)
        return rc;
    return f->PushInt(Suppressed(run) ? 0 : EipWriteReal(static_cast<uint32_t>(index), v));
}

int NativeABRegisterWriteString(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t offset = 0;
    CZORString text;
    if (int rc = PopIntAndText(f, &offset, &text); rc != 0)
        return rc;
    // Tested on its own before the call below, which passes the length along with the text.
    if (Suppressed(run))
        return f->PushInt(0);
    return f->PushInt(
        EipWriteSintString(static_cast<uint32_t>(offset), text, static_cast<uint32_t>(text.GetLength())));
}

int NativeABRegisterReadSINT(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t offset = 0;
    if (int rc = f->PopInt(&offset); rc != 0)
        return rc;
    uint8_t v = 0;
    EipReadSint8(static_cast<uint32_t>(offset), &v);
    // The byte is read unsigned and given its sign here, so a stored 200 is pushed as -56.
    // NativeQNTGetOutputByte, by contrast, pushes 200.
    return f->PushInt(static_cast<int8_t>(v));
}

int NativeABRegisterReadINT(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t index = 0;
    if (int rc = f->PopInt(&index); rc != 0)
        return rc;
    int16_t v = 0;
    EipReadInt(static_cast<uint32_t>(index), &v);
    // v is already signed, so widening it to int keeps negative numbers negative.
    return f->PushInt(v);
}

int NativeABRegisterReadDINT(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t index = 0, v = 0;
    if (int rc = f->PopInt(&index); rc != 0)
        return rc;
    EipReadDint(static_cast<uint32_t>(index), &v);
    return f->PushInt(v);
}

int NativeABRegisterReadREAL(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t index = 0;
    float v = 0;
    if (int rc = f->PopInt(&index); rc != 0)
        return rc;
    // As in the other numeric reads, the preset 0 is what is pushed if the call leaves v alone.
    EipReadReal(static_cast<uint32_t>(index), &v);
    return f->PushFloat(v);
}

int NativeABRegisterReadString(CJVMRunTime* run) {
    FRAME_OR_FAIL
    int32_t offset = 0;
    if (int rc = f->PopInt(&offset); rc != 0)
        return rc;
    CZORString text;
    // On failure the text is cleared, so nothing the call may have stored gets through. The script
    // then receives an empty string, where NativeMBReadString would give null.
    if (EipReadSintString(static_cast<uint32_t>(offset), &text) != 0)
        text.Empty();
    return PushNewString(f, text);
}
