// Headless stand-in for the window toolkit: one main window that receives
// commands through a queue, and the message loop that the window thread runs
// until the main window is destroyed.
#pragma once

#include <cstdint>
#include <string>

class CShellWindow {
public:
    virtual ~CShellWindow() = default;
    // Runs on the window thread, inside the message loop.
    virtual void OnCommand(uint32_t id) = 0;
};

// The window that receives posted commands; null before it exists and after it is destroyed.
void ShellSetMainWindow(CShellWindow* window);
CShellWindow* ShellGetMainWindow();
// Queues a command for the main window; false when there is none.
bool ShellPostCommand(uint32_t id);
// Called by the main window when it is destroyed: the message loop ends after
// the command being handled.
void ShellDestroyMainWindow();
// Handles queued commands until the main window is destroyed.
void ShellRunMessageLoop();

// Folder of the executable, with a trailing '/'.
std::string ShellProgramFolder();
// Executable's file name without folder and extension.
std::string ShellProgramName();
// Folder of the profile, flash files and logs, with a trailing '/':
// $MORVANTIS_HOME when set, else the program's folder.
std::string ShellHomeFolder();
// Creates a folder; an existing folder counts as success. Returns 0 or errno.
int ShellMakeFolder(const std::string& path);
