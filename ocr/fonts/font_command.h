#pragma once
// The console font command: 'e' then a letter for omni fonts, 'f' then a letter for fixed
// fonts. 'Q' lists, 'q' downloads, 's' creates or describes, 'S' uploads a chunk, 'd' deletes
// one font, 'D' all of them, 'r' renames an omni font. Everything but 'Q' and 'q' needs
// access right 8. Answers: 0 done, 2 not permitted, 3 no memory, 6 unknown or refused
// (unknown names, the built-in font, names that cannot be file names, chunks out of turn).

struct TMState;

int FontConsoleCommand(TMState* session);
