// Steps shared by the letter-dispatched command groups ('Y', 'D', 'd').
#pragma once

class CZorIStream;
struct TMState;

// Reads the group's command letter and empties the reply. False when the session lacks its
// request or reply or when no letter could be read.
bool ReadGroupLetter(TMState* s, char& letter);
// Sends the reply to the session's peer (its port when none) and empties it for the next one.
void ReplyAndReset(TMState* s, int timeoutMs = 2000);
// Takes one byte; true when it was read and is CR.
bool ReadCr(CZorIStream* in);
