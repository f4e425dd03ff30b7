// Content types by file-name extension.
#pragma once

// The type for the extension after the last '.' (any letter case); "application/octet-stream"
// without an extension or for one not in the table.
const char* GetContentType(const char* fileName);
