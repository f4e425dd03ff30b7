/*
 * Splits an argument list into name/value pairs in one pass of a state machine. Indexes into the
 * text mark where the name and value lie, and the end of a value passes both to AddPair. Pairs
 * added before an error are not taken back here, so check the result before using the table.
 */
#include "web/auth/mime_arg_table.h"

#include <cstring>

namespace {

bool IsSeparator(char c) {
    // strchr also matches the terminating zero, so a NUL character counts as a separator.
    return c == ' ' || c == '\t' || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr;
}

bool IsToken(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Unsigned, so that bytes from 128 up fail the range test whatever the sign of char.
    return u >= 32 && u <= 126 && !IsSeparator(c);
}

bool IsBetweenPairs(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r' || c == '\n';
}

enum class State { Between, Name, Equals, ValueExpected, Bare, Quoted };

} // namespace

int CMIMEArgTable::Parse(const char* text, int length) {
    if (!text)
        return -1;
    const int n = length < 0 ? static_cast<int>(std::strlen(text)) : length;
    State state = State::Between;
    int nameStart = 0, nameEnd = 0, valueStart = 0;
    for (int i = 0; i < n; ++i) {
        const char c = text[i];
        switch (state) {
        case State::Between:
            if (IsBetweenPairs(c))
                break;
            if (!IsToken(c))
                return -1;
            nameStart = i;
            state = State::Name;
            break;
        case State::Name:
            if (IsToken(c))
                break;
            nameEnd = i;
            state = c == '=' ? State::ValueExpected : State::Equals;
            break;
        case State::Equals:
            if (c == ' ' || c == '\t')
                break;
            if (c != '=')
                return -1;
            state = State::ValueExpected;
            break;
        case State::ValueExpected:
            if (IsToken(c)) {
                valueStart = i;
                state = State::Bare;
            } else if (c == '"') {
                valueStart = i + 1;
                state = State::Quoted;
            } else {
                return -1;
            }
            break;
        case State::Bare:
            if (IsToken(c))
                break;
            if (!AddPair(CZORString(text + nameStart, nameEnd - nameStart),
                         CZORString(text + valueStart, i - valueStart)))
                return -1;
            state = State::Between; // the separator is consumed
            break;
        case State::Quoted:
            if (c != '"')
                break;
            // For qop="auth" the name spans 0 to 3 and the value starts at 5; the closing quote at
            // 9 gives length 4.
            if (!AddPair(CZORString(text + nameStart, nameEnd - nameStart),
                         CZORString(text + valueStart, i - valueStart)))
                return -1;
            state = State::Between;
            break;
        }
    }
    // A bare value needs a character after it: "a=1, b=2" stores only a, while a closing quote
    // completes its pair.
    return 0;
}
