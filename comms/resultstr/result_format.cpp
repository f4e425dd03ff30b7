/*
 * Expands a format text into output, alternating literal runs with parameters such as
 * %f8.2<3.Width>. FormatResultString walks the text and hands each piece to FormatLiteralText or
 * FormatParameter, which return where to go on. A parameter is parsed, its value fetched through
 * the CResultFormatSource, and the value converted by printf; errors are written into the output
 * according to the error mode rather than returned to the caller. One FormatState carries the
 * output and options through the helpers. System values are reached through hooks shared by the
 * whole program.
 */
#include "comms/resultstr/result_format.h"
#include "foundation/hooks/program_links.h"

#include "imaging/image/result_desc.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kStringSignature = "LZOR/String;";

SystemValueHooks g_system;

// Lives for one FormatResultString call and borrows the output and the source. The source may be
// null, so whoever uses it must test it or run after such a test.
struct FormatState {
    CZORString& out;
    CResultFormatSource* source;
    int zeroPad;
    // 'm' writes a message, 'n' and 0 write nothing, 'v' prints the value of a failed tool, and
    // other characters are written themselves in place of the value.
    char errorMode;
    int bufferSelector;
    bool xml;
};

// The attribute form: name = "value" followed by one blank.
void WriteAttribute(CZORString& out, const char* name, const char* value) {
    out += name;
    out += " = \"";
    out += value;
    out += "\" ";
}

void WriteIntAttribute(CZORString& out, const char* name, int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    WriteAttribute(out, name, text);
}

void WriteParameterEnd(FormatState& st) {
    if (st.xml)
        st.out += "</ZOR_SENSOR_PARAMETER>\r\n";
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads an optionally signed decimal number as printf's scanner would, saturating instead of
// overflowing. Null when no number starts at p.
const char* ReadNumber(const char* p, int* value) {
    const char* q = p;
    while (*q == ' ' || *q == '\t')
        ++q;
    bool negative = false;
    if (*q == '+' || *q == '-')
        negative = *q++ == '-';
    if (!IsDigit(*q))
        return nullptr;
    long long v = 0;
    while (IsDigit(*q)) {
        // Stops accumulating once INT_MAX is reached but still consumes the digits: 99999999999
        // stops at 9999999999 and becomes 2147483647, with q behind the last digit. Since v was
        // below INT_MAX before each step, the product fits a long long.
        if (v < INT_MAX)
            v = v * 10 + (*q - '0');
        ++q;
    }
    if (v > INT_MAX)
        v = INT_MAX;
    *value = static_cast<int>(negative ? -v : v);
    return q;
}

// Limits both directions because a negative width is meaningful: printf takes it as left
// alignment.
int Clamp(int v) {
    return v > kMaxConversionWidth    ? kMaxConversionWidth
           : v < -kMaxConversionWidth ? -kMaxConversionWidth
                                      : v;
}

// Copies a literal run with its escapes; the run ends at an unescaped '%' or the end of the
// text. Returns the position after the run.
const char* FormatLiteralText(FormatState& st, const char* p) {
    CZORString run;
    while (*p && *p != '%') {
        if (*p == '\\') {
            const char c = p[1];
            // A single backslash at the end of the text is dropped. Stepping over it leaves p on
            // the terminating zero, which ends the caller's loop.
            if (c == 0) {
                ++p;
                break;
            }
            p += 2;
            switch (c) {
            case 'n':
                // In XML the escape stays two characters, a backslash and a letter, instead of a
                // raw line end; a tab is written raw in both forms.
                run += st.xml ? "\\n" : "\n";
                continue;
            case 'r':
                run += st.xml ? "\\r" : "\r";
                continue;
            case 't':
                run += '\t';
                continue;
            case '\\':
                run += '\\';
                continue;
            case '%':
                run += '%';
                continue;
            default:
                // The backslash is dropped; the character is handled as if it stood alone.
                --p;
                continue;
            }
        }
        // A character given by its decimal code: $$$065$$ yields 'A'. It takes one to four digits,
        // a value from 1 to 255 and two closing '$'. Otherwise, as in $$$300$$, only this '$' is
        // copied and the scan goes on with the next character.
        if (*p == '$' && p[1] == '$' && p[2] == '$') {
            int n = 0;
            const char* q = p + 3;
            int digits = 0;
            while (IsDigit(*q) && digits < 4) {
                n = n * 10 + (*q++ - '0');
                ++digits;
            }
            if (digits > 0 && !IsDigit(*q) && n >= 1 && n <= 255 && q[0] == '$' && q[1] == '$') {
                run += static_cast<char>(n);
                p = q + 2;
                continue;
            }
        }
        run += *p++;
    }
    if (st.xml) {
        st.out += "<ZOR_DATALINK_SUBSTRING>";
        st.out += run;
        st.out += "</ZOR_DATALINK_SUBSTRING>\r\n";
    } else {
        st.out += run;
    }
    return p;
}

// The flags tell how far the XML element's head has got. The fallback name also brings the '>'
// that closes the head, so it must not be written once the head is closed.
void AppendFormatError(FormatState& st, int code, bool datatypeWritten, bool nameWritten) {
    if (st.xml) {
        if (!datatypeWritten)
            WriteAttribute(st.out, "datatype", "?");
        if (!nameWritten)
            st.out += "sensor_name = \"?\">\r\n";
    }
    switch (st.errorMode) {
    case 'm':
        st.out += code == FORMAT_ERR_FORMAT        ? "Invalid Format"
                  : code == FORMAT_ERR_PARAMETER   ? "Invalid Parameter"
                  : code == FORMAT_ERR_TOOL        ? "Invalid Tool"
                  : code == FORMAT_ERR_TOOL_FAILED ? "Tool Failed"
                                                   : "Unspecified Error";
        break;
    case 'n':
    case 'v':
    case 0:
        break;
    default:
        st.out += st.errorMode;
        break;
    }
}

// Moves a scalar published at an offset into the value slot. Strings travel in the value's
// string, booleans are one byte; every other element must be a scalar the descriptors know.
bool LoadScalar(CResultValue& value, const CResultDesc& desc, const char* signature) {
    if (std::strcmp(signature, kStringSignature) == 0)
        return true;
    // With a negative offset or no data, the byte already in the value slot stands.
    if (signature[0] == 'Z') {
        if (desc.offset >= 0 && value.data)
            value.number.bytes[0] = static_cast<const uint8_t*>(value.data)[desc.offset];
        return true;
    }
    // The descriptor of an array has a type such as "[F", so a copy is given the element's
    // signature "F" before the scalar is loaded.
    CResultDesc element = desc;
    element.type = signature;
    return LoadResultScalar(value, element);
}

// The common fetch: 0 or -77 with the element's signature, else -2.
int FetchFormatValue(FormatState& st, int id, int iteration, const char* rawName, CResultValue& value,
                     CZORString& signature) {
    CZORString name(rawName);
    // "Width[2]" becomes the name "Width" with n = 2; without an index n is -1. The lookup below
    // needs the bare name.
    const int n = SplitParameterIndex(name);
    // The source is used without a test here: FormatParameterValue has already refused a null one.
    const CResultDesc* desc = id >= RESULT_SOURCE_IMAGE ? st.source->FindResult(id, name) : nullptr;
    if (!desc)
        return FORMAT_ERR_PARAMETER;
    const int r =
        st.source->FetchResult(id, *desc, n, iteration < 0 ? 0 : iteration, st.bufferSelector, value);
    // A failed tool is let through because its value can still be printed in error mode 'v'.
    if (r != 0 && r != FORMAT_ERR_TOOL_FAILED)
        return FORMAT_ERR_PARAMETER;
    const char* type = desc->type ? desc->type : "";
    // With an index, "[F" is reduced to its element "F". Without one the '[' stays, and the
    // numeric conversions refuse such a signature because it is longer than one letter.
    signature = n >= 0 && type[0] == '[' ? type + 1 : type;
    if (!LoadScalar(value, *desc, signature))
        return FORMAT_ERR_PARAMETER;
    return r;
}

void AppendFormatted(CZORString& out, const char* conversion, ...) __attribute__((format(printf, 2, 3)));
void AppendFormatted(CZORString& out, const char* conversion, ...) {
    va_list args;
    va_start(args, conversion);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It runs on a copy because a va_list cannot be read again after
    // vsnprintf has used it. An empty result or a conversion error appends nothing.
    const int n = std::vsnprintf(nullptr, 0, conversion, copy);
    va_end(copy);
    if (n > 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), conversion, args);
        out += text.data();
    }
    va_end(args);
}

// Returns 0 once the value is printed, which in error mode 'v' includes the value of a failed
// tool. In other modes FORMAT_ERR_TOOL_FAILED is returned only after the type check, so a numeric
// conversion that does not suit the value reports FORMAT_ERR_PARAMETER even when the tool failed.
int FormatParameterValue(FormatState& st, char type, const char* conversion, int id, int iteration,
                         const char* name) {
    if (!st.source)
        return FORMAT_ERR_TOOL;
    CResultValue value;
    CZORString signature;
    int r = FetchFormatValue(st, id, iteration, name, value, signature);
    if (r != 0 && r != FORMAT_ERR_TOOL_FAILED)
        return r;
    const bool print = r == 0 || st.errorMode == 'v';
    switch (type) {
    case 'x':
    case 'X':
    case 'c':
    case 'i': {
        int32_t v = 0;
        if (FetchIntegerValue(signature, value, &v) != 0)
            return FORMAT_ERR_PARAMETER;
        if (!print)
            return r;
        AppendFormatted(st.out, conversion, v);
        break;
    }
    case 'e':
    case 'f':
    case 'g': {
        double v = 0;
        if (FetchFloatValue(signature, value, &v) != 0)
            return FORMAT_ERR_PARAMETER;
        if (!print)
            return r;
        AppendFormatted(st.out, conversion, v);
        break;
    }
    // A value that is not a string is no error here: it prints as empty text, still padded to the
    // width.
    default: {
        CZORString text;
        if (std::strcmp(signature, kStringSignature) == 0)
            text = value.string;
        if (!print)
            return r;
        AppendFormatted(st.out, conversion, static_cast<const char*>(text));
        break;
    }
    }
    return 0;
}

// Doubles as the check of the conversion letter: null makes FormatParameter refuse it. 'd' is not
// accepted; integers use 'i'.
const char* DatatypeName(char type) {
    switch (type) {
    case 'x':
    case 'X':
        return "hex";
    case 'c':
        return "character";
    case 'e':
    case 'f':
    case 'g':
        return "float";
    case 'i':
        return "integer";
    case 's':
        return "string";
    default:
        return nullptr;
    }
}

// One parameter; p points after the '%'. Returns where formatting goes on, or null when the
// reference lacks its '>' and formatting of the whole text ends.
const char* FormatParameter(FormatState& st, const char* p) {
    if (st.xml)
        st.out += "<ZOR_SENSOR_PARAMETER ";
    bool datatypeWritten = false;
    bool nameWritten = false;
    // Captures the flags by reference, so the error text matches what has been written at the
    // moment of failure, not at this point.
    auto fail = [&](int code, const char* resume) {
        AppendFormatError(st, code, datatypeWritten, nameWritten);
        WriteParameterEnd(st);
        return resume;
    };

    const char type = *p;
    const char* datatype = DatatypeName(type);
    // A '%' at the very end resumes on the terminating zero rather than behind it. For an unknown
    // letter, as in "%d<3.Width>", the error is followed by the rest, "<3.Width>", as literal
    // text.
    if (!datatype)
        return fail(FORMAT_ERR_FORMAT, type ? p + 1 : p);
    ++p;
    const bool isFloat = type == 'e' || type == 'f' || type == 'g';
    int width = 0;
    int precision = isFloat ? 6 : 0;
    // The width follows the letter, unlike in printf. "f" alone gives width 0 and precision 6,
    // "f8" gives "%8.0f" because a width resets the precision, and "f8.2" gives "%8.2f". A
    // negative precision is not taken.
    if (const char* q = ReadNumber(p, &width)) {
        p = q;
        precision = 0;
        if (isFloat && *p == '.') {
            int v = 0;
            if (const char* r = ReadNumber(p + 1, &v); r && v >= 0) {
                precision = v;
                p = r;
            }
        }
    }
    if (*p == 0)
        return fail(FORMAT_ERR_FORMAT, p);
    width = Clamp(width);
    precision = Clamp(precision);
    if (st.xml) {
        WriteAttribute(st.out, "datatype", datatype);
        datatypeWritten = true;
    }

    char conversion[40];
    const char* flag = st.zeroPad ? "%0" : "%";
    // A character ignores width and zero padding; the other conversions are built from the clamped
    // numbers and a letter that DatatypeName has accepted, so the conversion matches the argument
    // type passed later.
    if (type == 'c')
        std::snprintf(conversion, sizeof conversion, "%%c");
    else if (isFloat)
        std::snprintf(conversion, sizeof conversion, "%s%d.%d%c", flag, width, precision, type);
    else
        std::snprintf(conversion, sizeof conversion, "%s%d%c", flag, width, type);

    // Text between the width and the next '<' is skipped. If no '<' follows, formatting resumes at
    // p, behind the width.
    const char* open = std::strchr(p, '<');
    if (!open)
        return fail(FORMAT_ERR_FORMAT, p);
    p = open + 1;
    int id = -1;
    int iteration = -1;
    int numbers = 0;
    if (const char* q = ReadNumber(p, &id)) {
        p = q;
        numbers = 1;
        if (*p == '.') {
            // In "<3.Width>" no number follows the dot, so iteration stays -1 and p stays on the
            // dot; "<3.2.Width>" gives id 3 and iteration 2.
            if (const char* r = ReadNumber(p + 1, &iteration)) {
                p = r;
                numbers = 2;
            }
        }
    } else {
        return fail(FORMAT_ERR_FORMAT, p);
    }
    // Moves p to the name, past at most one dot per number read. For "<3.2.Width>" the first pass
    // reaches "Width>" and the second stops, having found no dot before the '>'. Comparing with
    // the '>' keeps a dot in later text from being taken.
    for (int i = 0; i < numbers; ++i) {
        const char* dot = std::strchr(p, '.');
        const char* close = std::strchr(p, '>');
        if (!dot || (close && close < dot))
            break;
        p = dot + 1;
    }
    const char* close = std::strchr(p, '>');
    if (!close)
        return nullptr;
    const CZORString name(p, static_cast<int>(close - p));
    const char* resume = close + 1;

    // From here on the end of the reference is known, so an error skips the whole reference
    // instead of leaving its remains to be read as literal text.
    if (id < RESULT_SOURCE_IMAGE)
        return fail(FORMAT_ERR_PARAMETER, resume);
    if (st.xml) {
        bool known = true;
        if (id == RESULT_SOURCE_SYSTEM) {
            CZORString device = st.source ? st.source->GetSystemName() : CZORString();
            WriteAttribute(st.out, "system_name", device.Left(200));
            nameWritten = true;
        } else if (id == RESULT_SOURCE_PRODUCT) {
            WriteAttribute(st.out, "product_name", st.source ? st.source->GetProductName() : CZORString());
            nameWritten = true;
        } else if (id >= 0) {
            CZORString sensorName;
            // For an unknown sensor nameWritten stays false and the head stays open, so that a
            // following error completes it with "?".
            known = st.source && st.source->GetSensorName(id, sensorName);
            if (known) {
                WriteAttribute(st.out, "sensor_name", sensorName);
                nameWritten = true;
                if (iteration >= 0)
                    WriteIntAttribute(st.out, "iteration", iteration);
            }
        }
        if (known) {
            CZORString plain(name);
            const int n = SplitParameterIndex(plain);
            if (!plain.IsEmpty()) {
                st.out += "param_name = \"";
                st.out += plain;
                st.out += "\"";
            }
            if (n >= 0) {
                char text[24];
                std::snprintf(text, sizeof text, " index = \"%d\"", n);
                st.out += text;
            }
            st.out += ">";
            // The element's head is closed: no fallback name may follow.
            nameWritten = true;
        }
    }
    // Takes the name with its index still attached; only the copy used for the XML head was split.
    const int r = FormatParameterValue(st, type, conversion, id, iteration, name);
    if (r != 0)
        return fail(r, resume);
    WriteParameterEnd(st);
    return resume;
}

} // namespace

// Replaces the three hooks together, so one left null in the argument is cleared.
void SetFormatSystemValueHooks(const SystemValueHooks& hooks) {
    g_system = hooks;
}

static_assert(sizeof(SystemValueHooks) == 3 * sizeof(void*), "a new hook: declare it below");
PROGRAM_LINK("SystemValueHooks.findValue", g_system.findValue);
PROGRAM_LINK("SystemValueHooks.getValue", g_system.getValue);
PROGRAM_LINK("SystemValueHooks.deviceName", g_system.deviceName);

// Cuts the name at the first '[' even when no number follows: "Width[x]" becomes "Width" and
// returns -1, the same answer as for a name without an index.
int SplitParameterIndex(CZORString& name) {
    const int open = name.Find('[');
    if (open < 0)
        return -1;
    int n = -1;
    // The number is read before the name is shortened, since the text scanned is the name's own.
    if (std::sscanf(static_cast<const char*>(name) + open, "[%d]", &n) != 1)
        n = -1;
    name = name.Left(open);
    return n;
}

namespace {

// The one letter of a single-letter signature, else 0.
char SignatureLetter(const char* signature) {
    // Longer signatures such as "[F" or the string's give 0, which matches no case in the fetch
    // functions.
    return signature && signature[0] && !signature[1] ? signature[0] : 0;
}

// The values that read alike as integer and as floating point: byte, char, short and int.
bool FetchNarrowInteger(char c, const CResultValue& value, int32_t& out) {
    switch (c) {
    case 'B':
        out = value.number.bytes[0];
        return true;
    case 'C':
        // Read as unsigned, unlike 'S': the bits 0xFFFF give 65535 here and -1 there.
        out = static_cast<uint16_t>(value.number.i16);
        return true;
    case 'S':
        out = value.number.i16;
        return true;
    case 'I':
        out = value.number.i32;
        return true;
    default:
        return false;
    }
}

} // namespace

// On an error *out keeps its former value.
int FetchIntegerValue(const char* signature, const CResultValue& value, int32_t* out) {
    const char c = SignatureLetter(signature);
    if (FetchNarrowInteger(c, value, *out))
        return 0;
    switch (c) {
    // Keeps the low 32 bits, so 4294967297 becomes 1, whereas the floating-point cases below
    // saturate: 3e9 becomes 2147483647.
    case 'J':
        *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.number.i64)));
        return 0;
    case 'F':
    case 'D': {
        // Truncation toward zero, saturated: a value outside the 32-bit range or NaN has no
        // defined conversion.
        const double d = c == 'F' ? double(value.number.f) : value.number.d;
        *out = std::isnan(d)        ? 0
               : d >= 2147483647.0  ? INT32_MAX
               : d <= -2147483648.0 ? INT32_MIN
                                    : int32_t(d);
        return 0;
    }
    case 'Z':
        *out = value.number.bytes[0] != 0 ? 1 : 0;
        return 0;
    default:
        return FORMAT_ERR_PARAMETER;
    }
}

// Accepts the numeric signatures only. A boolean is refused here although FetchIntegerValue takes
// it, so 'Z' cannot be printed with 'e', 'f' or 'g'.
int FetchFloatValue(const char* signature, const CResultValue& value, double* out) {
    const char c = SignatureLetter(signature);
    if (int32_t narrow = 0; FetchNarrowInteger(c, value, narrow)) {
        *out = narrow;
        return 0;
    }
    switch (c) {
    case 'J':
        *out = static_cast<double>(value.number.i64);
        return 0;
    case 'F':
        *out = value.number.f;
        return 0;
    case 'D':
        *out = value.number.d;
        return 0;
    default:
        return FORMAT_ERR_PARAMETER;
    }
}

// Appends to output without clearing it. Returns 0 only for a null format, which leaves output
// untouched; otherwise 1, even when parameters failed.
int FormatResultString(const char* format, CZORString& output, CResultFormatSource* source, int zeroPad,
                       char errorMode, int bufferSelector, int xml, int stringId) {
    if (!format)
        return 0;
    FormatState st{output, source, zeroPad, errorMode, bufferSelector, xml == 1};
    if (st.xml) {
        char text[64];
        std::snprintf(text, sizeof text, "<ZOR_DATALINK_STRING string_id = \"%d\">\r\n", stringId);
        output += text;
    }
    const char* p = format;
    // Each round consumes at least one character, so the loop ends. A null p comes from a
    // reference without its '>' and drops the rest of the text.
    while (p && *p) {
        if (*p == '%')
            p = FormatParameter(st, p + 1);
        else
            p = FormatLiteralText(st, p);
    }
    if (st.xml)
        output += "</ZOR_DATALINK_STRING>\r\n";
    return 1;
}

// Returns the live hooks by reference, so a later SetFormatSystemValueHooks shows through; callers
// test a hook for null before using it.
const SystemValueHooks& FormatSystemValueHooks() {
    return g_system;
}
