// The links and hooks that a module leaves for the program to fill. Each one
// is declared here beside the variable that holds it, so that the start-up
// self-check can list every one still empty once the firmware has started:
// a module whose links nobody fills is unfinished, and the check says so.
#pragma once

struct ProgramLink {
    const char* name;     // "Record.member" or the setter's name
    bool (*isSet)();      // true once the program filled it
    const char* awaiting; // the module that will fill it and is not built yet; null: filled now
};

// Adds a declaration; kept for the life of the program.
bool DeclareProgramLink(const ProgramLink& link);
// Calls visit for every declaration, in the order they were made.
void ForEachProgramLink(void (*visit)(const ProgramLink& link, void* context), void* context);

#define MORVANTIS_LINK_CAT2(a, b) a##b
#define MORVANTIS_LINK_CAT(a, b) MORVANTIS_LINK_CAT2(a, b)
// Declares a link the program must fill; expr is true once it is filled.
#define PROGRAM_LINK(name, expr)                                                                            \
    [[maybe_unused]] static const bool MORVANTIS_LINK_CAT(g_programLink, __LINE__) =                       \
        DeclareProgramLink({name, [] { return static_cast<bool>(expr); }, nullptr})
// Declares a link whose filler is a module not built yet.
#define PROGRAM_LINK_AWAITING(name, expr, module)                                                           \
    [[maybe_unused]] static const bool MORVANTIS_LINK_CAT(g_programLink, __LINE__) =                       \
        DeclareProgramLink({name, [] { return static_cast<bool>(expr); }, module})
