// Shared between the user list and its command handler; not for other modules.
#pragma once

#include "foundation/users/access_list.h"
#include "foundation/users/login_guard.h"

enum { ATTEMPT_OK = 0, ATTEMPT_WRONG = 1, ATTEMPT_LOCKED_OUT = 2 };

uint32_t AccessWallSeconds();
uint32_t AccessTickSeconds();

void ReplaceUserList(const CZorArray<UserRecord>& list);
void SetAccessListSetting(int32_t value);
void ResetUploadStaging();

// Reads a text up to the delimiter (consumed), keeping at most maxChars of it
// (out holds maxChars + 1); overlong, when given, tells whether any was dropped.
// 0, or 1 when the stream ended before the delimiter.
int ReadTextField(CZorIStream& stream, char* out, int maxChars, char delimiter, bool* overlong);

// One password attempt on a record of the list, counting failures and
// locking the account after repeated ones.
int CheckAttempt(CZorArray<UserRecord>& list, int index, const char* password);
// The same attempt by any protocol, on the account of that name: ATTEMPT_OK with its rights (every
// right when the list is empty), ATTEMPT_WRONG also for a name not in the list.
int CheckAccountAttempt(const char* name, PasswordMatcher matches, const void* context, uint32_t* rights);
