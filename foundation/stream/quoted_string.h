#pragma once

#include "foundation/base/zor_string.h"

class CZorIStream;

// The quoted form of texts inside records: enclosed in double quotes, with tab,
// line feed, carriage return, quote, apostrophe, comma and backslash escaped as
// \t \n \r \q \' \c \\ and every non-printable byte as three octal digits, so
// it holds no raw quote, comma or line break and survives every encoding.
CZORString QuoteString(const char* text);
// Decodes a quoted form; the first and last byte are dropped whatever they are.
CZORString UnquoteString(const char* text);
// Skips to the opening quote and collects up to the closing one, at most
// maxLength - 1 bytes after the opening quote (no limit when negative).
CZORString ReadQuotedString(CZorIStream& stream, int maxLength);
// A letter or underscore, then letters, digits or underscores only.
bool IsIdentifier(const char* text);
