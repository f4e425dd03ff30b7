/*
 * Implements the console's file-system commands as objects linked into one chain, and the shared
 * list of files that sessions opened through them. A command takes its arguments from the
 * CConsoleContext, calls the flash file system, writes the outcome back to the session and returns
 * false on success. fopen puts its handle on the list under the session's identity; the commands
 * that read, write or position a file look it up by path and go on only if the list shows it as
 * that session's. CreateCommands has to run first, since it builds the chain and sets g_factory,
 * through which the commands reach the list.
 */
#include "comms/console/file_commands.h"

#include "foundation/flash/flash_store.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/port/port.h"
#include "foundation/stream/text_encoding.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The factory whose commands run; set when they are created. Sessions that never entered console
// mode read it from their own threads when they end.
std::atomic<CFileSysCmdFactory*> g_factory{nullptr};

// Maps a letter of either case to a zero-based drive number, so 'C' and 'c' both give 2. Any other
// character, the terminator of an empty text included, gives the current drive.
int DriveNumber(char letter) {
    if (letter >= 'A' && letter <= 'Z')
        return letter - 'A';
    if (letter >= 'a' && letter <= 'z')
        return letter - 'a';
    return FsGetDrive();
}

// Reverses DriveNumber: 0 gives 'A', 2 gives 'C'. The result is a letter for drives 0 to 25.
char DriveLetter(int drive) {
    return static_cast<char>('A' + drive);
}

// Accepts the text only when all of it is one number: "12" and "-5" pass, "12x" fails because
// strtol stops at the 'x'. Null and empty text fail too, so callers can pass NextArgument()
// straight in. On failure *out keeps its old value.
bool ParseDecimal(const char* text, long* out) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end)
        return false;
    *out = v;
    return true;
}

void WriteVolumeLines(CConsoleContext& ctx, int drive) {
    FsSpace space{};
    // Starting from FS_BUSY lets a failed lock leave through the same error message as a failed
    // GetSpace.
    int r = FS_BUSY;
    if (FsLock() == 0) {
        r = flashfs::GetSpace(drive, &space);
        FsUnlock();
    }
    // The lock is already released here, so no output to the session is written while the file
    // system is held.
    if (r != 0) {
        ctx.Printf("Could not get volume info:  error %d", r);
        return;
    }
    ctx.Printf("\r\nTotal Space:           %d", space.total);
    ctx.Printf("\r\nSpace in bad sectors:  %d", space.bad);
    ctx.Printf("\r\nUsed Space:            %d", space.used);
    ctx.Printf("\r\nFree Space:            %d", space.free);
}

// Looks up the handle of an open file by path. Null stands both for a lock that could not be taken
// and for a path with no open file, so callers cannot tell the two apart.
FsFile* FindOpen(const char* path) {
    FsFile* file = nullptr;
    if (FsLock() != 0)
        return nullptr;
    FsFindOpenFile(path, &file);
    FsUnlock();
    return file;
}

// Base of the file-system commands; it holds their help texts and the ownership check on open
// files. The texts are kept as bare pointers, so they must outlive the command; string literals
// do.
class CFsCommand : public CCommandFsGroup {
public:
    CFsCommand(const char* name, const char* description, const char* syntax)
        : CCommandFsGroup(name), m_description(description), m_syntax(syntax) {}
    // Writes the three texts with nothing between them. The description therefore ends with its
    // own line break and the syntax starts with its own blank.
    void Help(CConsoleContext& ctx) override {
        ctx.Write(m_description);
        ctx.Write(m_name);
        ctx.Write(m_syntax);
        HelpDetails(ctx);
    }

protected:
    virtual void HelpDetails(CConsoleContext&) {}
    // Pads the name to 14 columns, so "SEEK_SET" is followed by six blanks. The format adds a line
    // break of its own; a meaning that already ends in one leaves an empty line after it.
    void Parameter(CConsoleContext& ctx, const char* name, const char* meaning) {
        ctx.Printf("        %-14s%s\r\n", name, meaning);
    }
    // The file must be open, and open through the console.
    FsFile* OpenCheck(CConsoleContext& ctx, const char* path) {
        FsFile* file = FindOpen(path);
        if (!file) {
            ctx.Write("\r\nFile does not exist!\r\n");
            return nullptr;
        }
        // Starts a message that either branch completes: ": path" when the file is the session's,
        // " path is not open!" otherwise.
        ctx.Write("\r\nFile");
        // The pointer is loaded once into a local, so the null test and the use see the same
        // factory even if g_factory changes in between.
        if (CFileSysCmdFactory* factory = g_factory.load();
            factory && factory->Files().Contains(file, ctx.state)) {
            ctx.Printf(": %s\r\n", path);
            return file;
        }
        ctx.Printf(" %s is not open!\r\n", path);
        return nullptr;
    }

    const char* m_description;
    const char* m_syntax;
};

class CCmdGetDrive : public CFsCommand {
public:
    CCmdGetDrive() : CFsCommand("drive", "Displays the currently mounted drive\r\n", "\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        ctx.Printf("\r\nCurrent Drive: %c\r\n", DriveLetter(FsGetDrive()));
        return false;
    }
};

// Shared by "chgdrv" and the "c:" form. The letter printed on success is read back from
// FsGetDrive, so it shows the drive in force rather than the one typed.
bool ChangeDrive(CConsoleContext& ctx, char letter) {
    if (FsChangeDrive(DriveNumber(letter)) == 1) {
        ctx.Write("\r\nInvalid Drive Specified");
        return true;
    }
    ctx.Printf("\r\nCurrent Drive: %c\r\n", DriveLetter(FsGetDrive()));
    return false;
}

class CCmdChgDrive : public CFsCommand {
public:
    CCmdChgDrive() : CFsCommand("chgdrv", "Changes to the drive letter specified\r\n", " drive\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        const char* drive = ctx.NextArgument();
        // The first character alone selects the drive, so "c" and "C:" mean the same. A missing
        // argument fails without a message.
        return !drive || ChangeDrive(ctx, drive[0]);
    }
};

class CCmdColonChgDrive : public CFsCommand {
public:
    CCmdColonChgDrive() : CFsCommand("drive:", "Changes to the drive letter specified\r\n", "") {}
    CCommandFsGroup* Match(const char* text) override {
        bool letter = (text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z');
        if (letter && text[1] == ':')
            return this;
        // Having replaced Match, this class must hand other words down the chain itself; without
        // this, the search would end here and not reach the commands behind it.
        return m_next ? m_next->Match(text) : nullptr;
    }
    // The syntax text of this command is empty, so the inherited Help would end without a line
    // break; this one supplies it.
    void Help(CConsoleContext& ctx) override {
        ctx.Write(m_description);
        ctx.Write("drive:\r\n");
    }
    bool Execute(CConsoleContext& ctx) override { return ChangeDrive(ctx, ctx.currentText[0]); }
};

class CCmdGetVer : public CFsCommand {
public:
    CCmdGetVer() : CFsCommand("ver", "Displays the file system version\r\n", "\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        ctx.Printf("\r\nFile System Version: %s\r\n", FsVersion());
        return false;
    }
};

class CCmdGetCwd : public CFsCommand {
public:
    CCmdGetCwd() : CFsCommand("pwd", "Displays the current working directory\r\n", "\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        // One byte more than the limit passed to FsGetCwd, which leaves room for a terminator
        // whether or not that limit counts it.
        char cwd[257];
        if (FsGetCwd(cwd, 256) != 0)
            return true;
        ctx.Printf("\r\nCurrent directory is:\r\n%c:%s\r\n", DriveLetter(FsGetDrive()), cwd);
        return false;
    }
};

// The name is a parameter because the same class serves two words, "mkdir" and "md". The other
// commands that take a name do so for the same reason.
class CCmdMkDir : public CFsCommand {
public:
    explicit CCmdMkDir(const char* name)
        : CFsCommand(name, "Create specified directory.\r\n", " [drive:][path]directory\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        const char* dir = ctx.NextArgument();
        if (!dir)
            return true;
        int r = FsMakeDir(dir);
        if (r != 0) {
            ctx.Printf("\r\nError creating directory: %d\r\n", r);
            return true;
        }
        ctx.Printf("\r\nCreated new directory <%s>\r\n", dir);
        return false;
    }
};

class CCmdChDir : public CFsCommand {
public:
    explicit CCmdChDir(const char* name)
        : CFsCommand(name, "Change to a specified directory.\r\n", " [drive:][path]directory\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        const char* dir = ctx.NextArgument();
        // The null test comes first, so FsChangeDir is not called without an argument; a missing
        // argument counts as failure.
        return !dir || FsChangeDir(dir) != 0;
    }
};

class CCmdRmDir : public CFsCommand {
public:
    explicit CCmdRmDir(const char* name)
        : CFsCommand(name, "Removes specified directory.\r\n", " [drive:][path]directory\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        const char* dir = ctx.NextArgument();
        return !dir || FsRemoveDir(dir) != 0;
    }
};

class CCmdDir : public CFsCommand {
public:
    explicit CCmdDir(const char* name)
        : CFsCommand(name,
                     "Displays contents of current working directory (if no path is specified)\r\n"
                     "or of optional path/filename/extension.\r\n",
                     " [drive][path][[filename][extension]]\r\n") {}
    // Prints a heading, turns the argument into a search pattern, lists the matches and ends with
    // the volume figures. The figures follow even when the search finds nothing.
    bool Execute(CConsoleContext& ctx) override {
        char cwd[257];
        if (FsGetCwd(cwd, 256) != 0)
            return true;
        const char* argument = ctx.NextArgument();
        int drive = FsGetDrive();
        if (argument)
            ctx.Printf("\r\nDirectory of %c:%s%s%s\r\n", DriveLetter(drive), cwd, cwd[0] ? "/" : "",
                       argument);
        else
            ctx.Printf("\r\nDirectory of %c:%s\r\n", DriveLetter(drive), cwd);
        char pattern[CONSOLE_LINE_LENGTH + 8];
        std::snprintf(pattern, sizeof pattern, "%s", argument ? argument : "*.*");
        size_t n = std::strlen(pattern);
        if (!std::strchr(pattern, '.'))
            std::snprintf(pattern + n, sizeof pattern - n, "/*.*");
        else if (n > 0 && pattern[n - 1] == '.')
            std::snprintf(pattern + n, sizeof pattern - n, "*");
        FsFind find{};
        int r = FsFindFirst(pattern, &find);
        if (r != 0)
            ctx.Write(r == 7 ? "Directory is empty\r\n" : "Invalid path or file\r\n");
        // Continues from the result of FsFindFirst, so after a failed first search the body does
        // not run. Any non-zero result of FsFindNext ends the listing.
        for (; r == 0; r = FsFindNext(&find)) {
            if (find.attr & flashfs::kFsAttrDir)
                ctx.Printf("<DIR>               %s\r\n", find.filename);
            else
                ctx.Printf("         %8u   %s\r\n", find.filesize, find.filename);
        }
        WriteVolumeLines(ctx, drive);
        ctx.Write("\r\n\r\n");
        return false;
    }
};

class CCmdFileOpen : public CFsCommand {
public:
    CCmdFileOpen()
        : CFsCommand("fopen", "Opens a file.\r\n",
                     " [-[options]] [drive][path]filename.extension\r\n"
                     "     If no options are specified, the file will be opened for reading.\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        // The mode when no option is given. An option replaces it with the text behind its first
        // character, so "-w" gives "w".
        const char* mode = "r";
        if (ctx.tokenPosition && std::strchr(ctx.tokenPosition, '-')) {
            const char* option = ctx.NextArgument();
            if (option && *option)
                mode = option + 1;
        }
        const char* path = ctx.NextArgument();
        if (!path)
            return true;
        // The handle belongs to this command until Add has accepted it; from then on fclose or the
        // end of the session closes it.
        FsFile* file = FsOpen(path, mode);
        if (!file) {
            ctx.Write("\r\nFile cannot be opened!\r\n");
            return true;
        }
        if (g_factory.load()->Files().Add(file, ctx.state) != 0) {
            // Not listed, so nothing could ever close it: close it now.
            FsClose(file);
            ctx.Write("\r\nUnrecoverable error in file management!\r\n");
            return true;
        }
        return false;
    }
};

class CCmdFileClose : public CFsCommand {
public:
    CCmdFileClose()
        : CFsCommand("fclose", "Closes a file.  If the file is not open, nothing is done.\r\n",
                     " [drive][path]filename.extension\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        const char* path = ctx.NextArgument();
        if (!path)
            return true;
        FsFile* file = FindOpen(path);
        if (!file) {
            ctx.Write("\r\nFile does not exist!\r\n");
            return true;
        }
        // A file some other module holds open is not the console's to close.
        if (g_factory.load()->Files().Remove(file, ctx.state) != 0) {
            ctx.Write("\r\nUnrecoverable error in file management!\r\n");
            return true;
        }
        // The entry has left the list before the handle is closed. In the opposite order,
        // CloseConsoleFiles could still find the entry and close the same handle a second time.
        switch (FsClose(file)) {
        case 0:
            return false;
        case 1:
            ctx.Write("\r\nInvalid drive!\r\n");
            return true;
        case 5:
            ctx.Write("\r\nDrive error!\r\n");
            return true;
        case 11:
            ctx.Write("\r\nFile not opened!\r\n");
            return true;
        default:
            return true;
        }
    }
};

// Leaves console mode by clearing the session's consoleMode; the files the session opened are not
// touched here.
class CCmdExitTest : public CCommandFsGroup {
public:
    CCmdExitTest() : CCommandFsGroup("exit") {}
    bool Execute(CConsoleContext& ctx) override {
        if (ctx.state)
            ctx.state->consoleMode = 0;
        ctx.Write("\r\nExiting Command Mode...\r\n");
        return false;
    }
    // m_name still holds "exit", but Name() returns null, so code that calls it on the chain's
    // commands must be ready for null.
    const char* Name() override { return nullptr; }
};

class CCmdVol : public CFsCommand {
public:
    CCmdVol() : CFsCommand("vol", "Displays current volume information\r\n", "\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        int drive = FsGetDrive();
        ctx.Printf("\r\nCurrent drive: %c:\r\n\n", DriveLetter(drive));
        WriteVolumeLines(ctx, drive);
        ctx.Write("\r\n\r\n");
        return false;
    }
};

// Common frame for commands that work on an already open file: Execute takes the path, has
// OpenCheck confirm that this session opened it, and leaves the rest to Put. Derived commands
// mostly replace Put alone. The constructor's defaults are the texts of fputs itself.
class CCmdPuts : public CFsCommand {
public:
    CCmdPuts(const char* name = "fputs",
             const char* description = "Writes a string to specified file at current file position.\r\n",
             const char* syntax = " [drive][path]filename.extension string\r\n")
        : CFsCommand(name, description, syntax) {}
    bool Execute(CConsoleContext& ctx) override {
        const char* path = ctx.NextArgument();
        if (!path)
            return false;
        FsFile* file = OpenCheck(ctx, path);
        if (!file)
            return true;
        return Put(ctx, file);
    }

protected:
    // Called with a file that has passed OpenCheck and with the path already consumed, so
    // NextArgument yields the first argument after it. Overrides rely on the same state.
    virtual bool Put(CConsoleContext& ctx, FsFile* file) {
        const char* text = ctx.NextArgument();
        if (!text) {
            ctx.Write("\r\nNothing to write!\r\n");
            return true;
        }
        // The length includes the terminating zero, which goes into the file as well: "abc" writes
        // 4 bytes.
        int n = FsWrite(text, 1, static_cast<int32_t>(std::strlen(text) + 1), file);
        ctx.Printf("\r\nWrote %d bytes to file\r\n", n);
        return false;
    }
};

class CCmdPutc : public CCmdPuts {
public:
    CCmdPutc()
        : CCmdPuts("fputc", "Writes a hex byte to specified file at current file position.\r\n",
                   " [drive][path]filename.extension byte\r\n") {}

protected:
    bool Put(CConsoleContext& ctx, FsFile* file) override {
        const char* text = ctx.NextArgument();
        if (!text) {
            ctx.Write("\r\nNothing to write!\r\n");
            return true;
        }
        // Exactly two digits make the byte. A shorter text is refused; a longer one gets a notice
        // and its first two characters are used.
        size_t n = std::strlen(text);
        if (n < 2) {
            ctx.Write("\r\nCommand error!\r\n");
            return true;
        }
        if (n > 2)
            ctx.Write("\r\nIgnoring extra bytes");
        int high = HexDigitValue(text[0]);
        int low = HexDigitValue(text[1]);
        if (high < 0 || low < 0) {
            ctx.Write("\r\nMust be hex byte!");
            return true;
        }
        // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
        if (FsPutChar(high << 4 | low, file) == 0) {
            ctx.Write("\r\nFailure writing byte!");
            return true;
        }
        ctx.Write("\r\nWrote 1 byte to file\r\n");
        return false;
    }
};

class CCmdWrite : public CCmdPuts {
public:
    CCmdWrite()
        : CCmdPuts("fwrite", "Writes data to specified file at current file position.\r\n",
                   " [drive][path]filename.extension szobj nobj hexdata\r\n") {}

protected:
    void HelpDetails(CConsoleContext& ctx) override {
        ctx.Write("Returns the number of objects written, which is less than nobj on error\r\n");
    }
    // Writes nobj objects of szobj bytes given as one run of hex digits. All checks and the whole
    // conversion come before FsWrite, so a bad digit at the end leaves the file unchanged.
    bool Put(CConsoleContext& ctx, FsFile* file) override {
        const char* sizeText = ctx.NextArgument();
        const char* countText = ctx.NextArgument();
        const char* hex = ctx.NextArgument();
        if (!sizeText || !countText || !hex) {
            ctx.Write("\r\nNothing to write!\r\n");
            return true;
        }
        size_t digits = std::strlen(hex);
        if (digits % 2) {
            ctx.Write("\r\nData must be in hex bytes (even number of nibbles)!\r\n");
            return true;
        }
        // The results of ParseDecimal are not tested because a failed parse leaves the zero in
        // place, and the check for values above zero then refuses it.
        long size = 0, count = 0;
        ParseDecimal(sizeText, &size);
        ParseDecimal(countText, &count);
        // The hex text is part of a line of at most 77 characters, so it holds at most 38 pairs;
        // the buffer has 39 bytes.
        uint8_t data[CONSOLE_LINE_LENGTH / 2 + 1];
        // Both numbers are limited to 77 before they are multiplied, so the product cannot
        // overflow: 2 * 77 * 77 is 11858. For size 2 and count 3 the text must have 12 digits.
        bool valid = size > 0 && count > 0 && size <= CONSOLE_LINE_LENGTH && count <= CONSOLE_LINE_LENGTH &&
                     static_cast<long>(digits) == 2 * size * count;
        // Stops after the first bad pair. That pair is still stored, but the buffer is not written
        // once valid is false.
        for (size_t i = 0; valid && i < digits; i += 2) {
            int high = HexDigitValue(hex[i]);
            int low = HexDigitValue(hex[i + 1]);
            valid = high >= 0 && low >= 0;
            data[i / 2] = static_cast<uint8_t>(high << 4 | low);
        }
        if (!valid) {
            ctx.Write("\r\nData must be in hex bytes and correct length!\r\n");
            return true;
        }
        int n = FsWrite(data, static_cast<int32_t>(size), static_cast<int32_t>(count), file);
        ctx.Printf("\r\nWrote %d bytes to file\r\n", n);
        // The result is compared as a number of bytes, not of objects: size 2 and count 3 must
        // give 6.
        if (n != size * count) {
            ctx.Printf("Error, should have written %ld bytes\r\n", size * count);
            return true;
        }
        return false;
    }
};

class CCmdGets : public CCmdPuts {
public:
    CCmdGets(
        const char* name = "fgets",
        const char* description = "Reads a string of bytes from specified file at current file position.\r\n",
        const char* syntax = " [drive][path]filename.extension bytecount\r\n")
        : CCmdPuts(name, description, syntax) {}

protected:
    // Copies up to count characters to the session in pieces that fit the small buffer. A count of
    // zero or less passes the checks, skips the loop and prints just the line break.
    bool Put(CConsoleContext& ctx, FsFile* file) override {
        long count = 0;
        if (!ParseDecimal(ctx.NextArgument(), &count)) {
            ctx.Write("\r\nInvalid command syntax!\r\n");
            return true;
        }
        if (count > 65536) {
            ctx.Write("\r\nCan only read up to 65536 characters!\r\n");
            return true;
        }
        char line[64];
        while (count > 0) {
            // At most 63 characters per pass, plus one for the terminator. If the reads come back
            // full, a count of 100 is served as 63 and then 37.
            int chunk = count < 63 ? static_cast<int>(count) : 63;
            // An empty piece has to end the loop as well: it would take nothing off count, and the
            // loop would not finish.
            if (!FsGetLine(line, chunk + 1, file) || !line[0])
                break;
            ctx.Write(line);
            // Subtracts what was received, not what was asked for, so a piece that came back short
            // leaves its remainder for the next pass.
            count -= static_cast<long>(std::strlen(line));
        }
        ctx.Write("\r\n");
        return false;
    }
};

class CCmdGetc : public CCmdGets {
public:
    CCmdGetc()
        : CCmdGets("fgetc", "Reads a character from specified file at current file position.\r\n",
                   " [drive][path]filename.extension\r\n") {}

protected:
    bool Put(CConsoleContext& ctx, FsFile* file) override {
        // The mask keeps the low byte, so the output stays at two hex digits even when the result
        // is negative; -1 would print as "ff".
        ctx.Printf("%02x\r\n", FsGetChar(file) & 0xFF);
        return false;
    }
};

class CCmdRead : public CCmdGets {
public:
    CCmdRead()
        : CCmdGets("fread", "Reads (hex) data from specified file at current file position.\r\n",
                   " [drive][path]filename.extension szobj nobj\r\n") {}
    // Differs from the inherited Execute in one case: a missing path is reported as failure.
    bool Execute(CConsoleContext& ctx) override {
        const char* path = ctx.NextArgument();
        if (!path)
            return true;
        FsFile* file = OpenCheck(ctx, path);
        return !file || Put(ctx, file);
    }

protected:
    void HelpDetails(CConsoleContext& ctx) override {
        ctx.Write("Returns data read, which is less than nobj on error\r\n");
    }
    // Reads count objects of size bytes through a 256-byte buffer, whole objects at a time, and
    // stops at the first short read. A count of zero or less reads nothing and reports 0 bytes.
    bool Put(CConsoleContext& ctx, FsFile* file) override {
        long size = 0, count = 0;
        // The operands of || run from left to right, which ensures that size is taken from the
        // line before count. Refusing a size of zero here also protects the division below.
        if (!ParseDecimal(ctx.NextArgument(), &size) || !ParseDecimal(ctx.NextArgument(), &count) ||
            size <= 0)
            return true;
        if (size > 256) {
            ctx.Write("Cannot support data items of size greater than 256\r\n");
            return true;
        }
        ctx.Write("\r\n");
        uint8_t buffer[256];
        // Whole objects per pass: with size 100 two fit, so a count of 5 is read as 2, 2 and 1
        // objects.
        long perChunk = 256 / size;
        long total = 0;
        for (long left = count; left > 0;) {
            long objects = left < perChunk ? left : perChunk;
            int n = FsRead(buffer, static_cast<int32_t>(size), static_cast<int32_t>(objects), file);
            // Bytes are sent one by one because the data may contain zeros, at which a text write
            // would stop. They go out before the count is checked, so the session also receives
            // the part that a short read delivered.
            for (int i = 0; i < n; ++i)
                StreamWriteUChar(ctx.channel, buffer[i]);
            total += n;
            if (n != size * objects) {
                ctx.Write("\r\nError, did not read the correct number of bytes\r\n");
                return true;
            }
            left -= objects;
        }
        ctx.Printf("\r\n\nRead %ld bytes from file\r\n", total);
        return false;
    }
};

class CCmdSeek : public CCmdPuts {
public:
    CCmdSeek()
        : CCmdPuts("fseek",
                   "Sets the file position for the file specified.\r\n"
                   "File must be open for read only.\r\n",
                   " [drive][path]filename.extension offset origin\r\n") {}

protected:
    void HelpDetails(CConsoleContext& ctx) override {
        Parameter(ctx, "SEEK_SET", "offset from the beginning of the file\r\n");
        Parameter(ctx, "SEEK_CUR", "offset from the current position\r\n");
        Parameter(ctx, "SEEK_END", "offset from the end of the file\r\n");
    }
    bool Put(CConsoleContext& ctx, FsFile* file) override {
        long offset = 0;
        bool offsetOk = ParseDecimal(ctx.NextArgument(), &offset);
        const char* originText = ctx.NextArgument();
        // -1 marks an origin that is missing or unknown; it is refused below together with a bad
        // offset.
        int origin = -1;
        if (originText) {
            // The position in this table is the origin value passed to FsSeek: 0, 1 and 2 for
            // start, current and end. Reordering the names would change what they do. The
            // comparison is case-sensitive.
            static const char* const kOrigins[] = {"SEEK_SET", "SEEK_CUR", "SEEK_END"};
            for (int i = 0; i < 3; ++i)
                if (std::strcmp(originText, kOrigins[i]) == 0)
                    origin = i;
        }
        // Where long has 64 bits, ParseDecimal accepts values such as 3000000000 that do not fit
        // the 32-bit offset; they must be refused before the cast.
        if (!offsetOk || origin < 0 || offset < INT32_MIN || offset > INT32_MAX) {
            ctx.Write("\r\nCommand syntax error!\r\n");
            return true;
        }
        switch (FsSeek(file, static_cast<int32_t>(offset), origin)) {
        case 0:
            return false;
        case 1:
            ctx.Write("\r\nInvalid drive associated with file\r\n");
            return true;
        case 5:
            ctx.Write("\r\nDrive is not readable!\r\n");
            return true;
        case 9:
            ctx.Write("\r\nOrigin parameter is invalid!\r\n");
            return true;
        case 10:
            ctx.Write("\r\nFile not open for reading!\r\n");
            return true;
        default:
            return true;
        }
    }
};

class CCmdTell : public CCmdPuts {
public:
    CCmdTell()
        : CCmdPuts("ftell", "Reads the file position for the file specified.\r\n",
                   " [drive][path]filename.extension\r\n") {}

protected:
    bool Put(CConsoleContext& ctx, FsFile* file) override {
        ctx.Printf("\r\nFile position at %d\r\n", FsTell(file));
        return false;
    }
};

class CCmdRewind : public CCmdPuts {
public:
    CCmdRewind()
        : CCmdPuts("rewind", "Sets the file position to the beginning for the file specified.\r\n",
                   " [drive][path]filename.extension\r\n") {}

protected:
    bool Put(CConsoleContext& ctx, FsFile* file) override {
        if (FsRewind(file) != 0) {
            ctx.Write("Error: unable to rewind file!\r\n");
            return true;
        }
        ctx.Write("\r\nFile position reset to beginning\r\n");
        return false;
    }
};

class CCmdRename : public CFsCommand {
public:
    explicit CCmdRename(const char* name)
        : CFsCommand(name, "Renames the specified file to the new name.\r\n",
                     " [drive][path]filename.extension newname.ext\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        const char* from = ctx.NextArgument();
        const char* to = ctx.NextArgument();
        if (!from || !to)
            return true;
        // Results without a message of their own still count as failure: every case but 0 leaves
        // the switch and returns true.
        switch (FsRename(from, to)) {
        case 0:
            return false;
        case 1:
            ctx.Write("Error: drive does not exist!\r\n");
            break;
        case 3:
            ctx.Write("Error: filename contains invalid characters!\r\n");
            break;
        case 6:
            ctx.Write("Error: name already exists!\r\n");
            break;
        case 7:
            ctx.Write("Error: file or directory not found!\r\n");
            break;
        case 12:
            ctx.Write("File access error: file is open for read or write!\r\n");
            break;
        default:
            break;
        }
        return true;
    }
};

class CCmdDelete : public CFsCommand {
public:
    explicit CCmdDelete(const char* name)
        : CFsCommand(name, "Deletes the specified file.\r\n", " [drive][path]filename.extension\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        const char* path = ctx.NextArgument();
        if (!path)
            return true;
        int r = std::strncmp(path, "*.", 2) == 0 ? DeleteMatching(path) : FsDelete(path);
        switch (r) {
        case 0:
            return false;
        case 1:
            ctx.Write("Error: drive does not exist!\r\n");
            break;
        case 2:
            ctx.Write("Error: file name is a directory name!\r\n");
            break;
        case 3:
            ctx.Write("Error: filename contains invalid characters!\r\n");
            break;
        case 7:
            ctx.Write("Error: file or directory not found!\r\n");
            break;
        default:
            ctx.Write("General Error!\r\n");
            break;
        }
        return true;
    }

protected:
    void HelpDetails(CConsoleContext& ctx) override {
        ctx.Write("Wildcards *.* and *.ext may be used if drive and path are not specified\r\n");
    }

private:
    // The names are gathered before any is deleted, so that deleting never
    // disturbs the directory search.
    static int DeleteMatching(const char* pattern) {
        std::vector<std::string> names;
        FsFind find{};
        int r = FsFindFirst(pattern, &find);
        if (r != 0)
            return r;
        for (; r == 0; r = FsFindNext(&find))
            if (!(find.attr & flashfs::kFsAttrDir))
                names.emplace_back(find.filename);
        // Reached when the pattern matched nothing but directories; 7 makes the caller print its
        // "not found" message.
        if (names.empty())
            return 7;
        // Stops at the first file that cannot be deleted and returns its error; the files before
        // it stay deleted.
        for (const std::string& name : names)
            if ((r = FsDelete(name.c_str())) != 0)
                return r;
        return 0;
    }
};

class CCmdFormat : public CFsCommand {
public:
    CCmdFormat() : CFsCommand("format", "Formats the specified drive.\r\n", " drive\r\n") {}
    bool Execute(CConsoleContext& ctx) override {
        const char* drive = ctx.NextArgument();
        if (!drive)
            return true;
        // The line is left open, so that ".  Done." or an error text completes it.
        ctx.Printf("Formatting drive %s", drive);
        switch (FsFormat(DriveNumber(drive[0]))) {
        case 0:
            ctx.Write(".  Done.\r\n");
            return false;
        case 1:
            ctx.Write("Error: drive does not exist!\r\n");
            break;
        case 12:
            ctx.Write("Error: a file is open!\r\n");
            break;
        case 13:
            ctx.Write("Error: drive cannot be formatted!\r\n");
            break;
        default:
            break;
        }
        return true;
    }
};

} // namespace

// Compares the session number as well as the pointer: if the same TMState later serves a session
// with another number, the earlier session's files do not count as the new one's. A null owner
// goes with number 0. It reads a list entry without locking, so the caller must hold m_lock.
bool CFileListMgmt::Owns(const Entry& e, const TMState* owner) {
    return e.file && e.owner == owner && e.sessionNumber == (owner ? owner->sessionNumber : 0);
}

// Returns 0 when stored, 1 when no slot is free, 2 when the handle is already listed and 4 for a
// null handle.
int CFileListMgmt::Add(FsFile* file, const TMState* owner) {
    if (!file)
        return 4;
    std::lock_guard<std::mutex> hold(m_lock);
    // The whole list is searched for the handle before a slot is chosen, since a free slot may
    // come before the duplicate. The owner is ignored here, so a handle has one owner at most.
    for (const Entry& e : m_files)
        if (e.file == file)
            return 2;
    for (Entry& e : m_files)
        if (!e.file) {
            e = Entry{file, owner, owner ? owner->sessionNumber : 0};
            return 0;
        }
    return 1;
}

// Returns 0 when the entry was removed, and 4 when the handle is null, not listed or listed for
// another session. It does not close the file; that remains with the caller.
int CFileListMgmt::Remove(FsFile* file, const TMState* owner) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (Entry& e : m_files)
        if (file && e.file == file && Owns(e, owner)) {
            // An entry with a null file is a free slot, so clearing it makes room for a later Add.
            e = Entry{};
            return 0;
        }
    return 4;
}

// Applies the same ownership test as Remove but changes nothing; a file opened by another session
// gives false.
bool CFileListMgmt::Contains(FsFile* file, const TMState* owner) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const Entry& e : m_files)
        if (file && e.file == file && Owns(e, owner))
            return true;
    return false;
}

// Empties the owner's slots and returns their handles in one locked step, so a handle is given to
// one caller only. Whoever calls this must close them.
std::vector<FsFile*> CFileListMgmt::TakeAll(const TMState* owner) {
    std::vector<FsFile*> taken;
    std::lock_guard<std::mutex> hold(m_lock);
    for (Entry& e : m_files)
        if (Owns(e, owner)) {
            // The handle has to be copied out first, because clearing the entry drops the list's
            // pointer to it.
            taken.push_back(e.file);
            e = Entry{};
        }
    return taken;
}

// Closes what a session left open. The handles are off the list and m_lock is released before the
// first FsClose, so other sessions can use the list meanwhile. It does nothing for a session
// without listed files.
void CloseConsoleFiles(const TMState* owner) {
    CFileSysCmdFactory* factory = g_factory.load();
    if (!factory)
        return;
    for (FsFile* file : factory->Files().TakeAll(owner))
        FsClose(file);
}

// Appends a command and takes ownership of it. The link is set before push_back, while back() is
// still the previous command; afterwards the new command would point to itself.
void CFileSysCmdFactory::Add(CCommandFsGroup* command) {
    if (!m_commands.empty())
        m_commands.back()->m_next = command;
    m_commands.push_back(command);
}

// Builds the commands once; a further call returns early as long as they exist. The order of the
// Add calls is the order of the chain.
void CFileSysCmdFactory::CreateCommands() {
    if (!m_commands.empty())
        return;
    g_factory = this;
    Add(new CCmdGetDrive());
    Add(new CCmdChgDrive());
    Add(new CCmdColonChgDrive());
    Add(new CCmdGetVer());
    Add(new CCmdGetCwd());
    // A command object carries one name, so a second word for the same action is a second object
    // of the same class.
    Add(new CCmdMkDir("mkdir"));
    Add(new CCmdMkDir("md"));
    Add(new CCmdChDir("chdir"));
    Add(new CCmdChDir("cd"));
    Add(new CCmdRmDir("rmdir"));
    Add(new CCmdRmDir("rd"));
    Add(new CCmdDir("dir"));
    Add(new CCmdDir("ls"));
    Add(new CCmdFileOpen());
    Add(new CCmdFileClose());
    Add(new CCmdExitTest());
    Add(new CCmdVol());
    Add(new CCmdPuts());
    Add(new CCmdPutc());
    Add(new CCmdWrite());
    Add(new CCmdGets());
    Add(new CCmdGetc());
    Add(new CCmdRead());
    Add(new CCmdSeek());
    Add(new CCmdTell());
    Add(new CCmdRewind());
    Add(new CCmdRename("ren"));
    Add(new CCmdRename("rename"));
    Add(new CCmdDelete("del"));
    Add(new CCmdDelete("delete"));
    Add(new CCmdFormat());
}

// Withdraws g_factory before deleting anything, so a session that ends afterwards finds null and
// leaves the list alone. The pointer is cleared only if it still names this factory, which keeps
// another one that has since been set in use.
void CFileSysCmdFactory::DeleteCommands() {
    if (g_factory == this)
        g_factory = nullptr;
    for (CCommandFsGroup* c : m_commands)
        delete c;
    // Drops the pointers to the deleted commands; the empty vector also allows CreateCommands to
    // build them again.
    m_commands.clear();
}
