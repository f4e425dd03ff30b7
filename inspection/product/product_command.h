#pragma once
// The product command group 'P' of the system terminal.

#include <cstdint>

class CProduct;
class CZorIStream;
class CZorOStream;
struct TMState;

// Reads the sub-command and its arguments from the session's request, sends the replies and
// returns the status byte.
int ProductCommand(TMState* session);

// Sub-commands that later modules serve (sensor sets, result tables, result strings, register
// lists): fn reads the request from just after the letter and returns the status byte. False
// for a null fn, a letter the group serves itself or one already taken.
using ProductSubCommandFunction = int (*)(TMState* session);
bool RegisterProductSubCommand(char letter, ProductSubCommandFunction fn);

// The session's selected product (no reference taken) and its release at session end.
CProduct* GetSessionProduct(TMState* session);
void ReleaseSessionProduct(TMState* session);

// Output-settings sections of the product record shared with the web form; false for another n.
bool WriteProductSection(CZorOStream& stream, const CProduct* product, int n);
bool ReadProductSection(CZorIStream& stream, CProduct* product, int n);

// Marks every sensor after a marked one that refers to it, in ring order.
void PropagateRerunMark(CProduct* product);
