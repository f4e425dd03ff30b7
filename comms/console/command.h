// Console command bases. Commands are built once and shared by every
// session; what one run of a line needs lives in its CConsoleContext, so
// sessions typing at the same time never share a line or a tokenizer.
#pragma once

class CPort;
struct TMState;

constexpr int CONSOLE_LINE_LENGTH = 77;

struct CConsoleContext {
    TMState* state = nullptr;
    CPort* channel = nullptr;
    const char* currentText = nullptr;
    char* tokenPosition = nullptr;
    char line[CONSOLE_LINE_LENGTH + 1] = {};
    char helpWord[CONSOLE_LINE_LENGTH + 1] = {};

    void Write(const char* text);
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Standard tokenizer over one position: a non-null text restarts there.
    char* NextToken(char* text, const char* delimiters);
    // The next blank-separated argument; a quoted argument keeps its blanks.
    char* NextArgument();
};

class CCommand {
public:
    virtual ~CCommand() = default;
};

class CCommandFsGroup : public CCommand {
public:
    explicit CCommandFsGroup(const char* name) : m_name(name) {}

    // 0 done, 1 failed.
    virtual int ExecuteLine(CConsoleContext& ctx, char* line);
    virtual void EnterCommandMode(CConsoleContext& ctx);
    virtual bool IsCommandMode(CConsoleContext& ctx);
    // false when done, true on error.
    virtual bool Execute(CConsoleContext& ctx) = 0;
    virtual void Help(CConsoleContext& ctx);
    virtual CCommandFsGroup* Match(const char* text);
    virtual const char* Name() { return m_name; }

    CCommandFsGroup* m_next = nullptr;

protected:
    const char* m_name;
};

// Creates the console's commands in chain order and owns them.
class CCmdFactory {
public:
    virtual ~CCmdFactory() = default;
    virtual void CreateCommands() = 0;
    virtual void DeleteCommands() = 0;
    virtual CCommandFsGroup* FirstCommand() = 0;
};
