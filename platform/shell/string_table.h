// Resource strings: the program's own table, compiled in, and an optional
// localised resource library that takes its place once accepted.
//
// A resource library is a text file: "ProductVersion=<text>" and one
// "<id>=<text>" line per string; blank lines and lines starting with ';'
// are skipped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

struct ShellStringEntry {
    uint32_t id;
    const char* text;
};

class CResourceLibrary {
public:
    // Null when the file cannot be read.
    static std::unique_ptr<CResourceLibrary> Load(const std::string& path);

    const std::string& GetProductVersion() const { return m_productVersion; }
    // Null when the library lacks the string.
    const std::string* FindString(uint32_t id) const;

private:
    std::string m_productVersion;
    std::map<uint32_t, std::string> m_strings;
};

// The program's own strings and product version; set once at start.
void ShellSetOwnStrings(const ShellStringEntry* table, size_t count, const char* productVersion);
const char* ShellGetOwnProductVersion();
// The library every later string lookup uses first; null returns to the own table.
void ShellSetResourceLibrary(std::unique_ptr<CResourceLibrary> library);
const CResourceLibrary* ShellGetResourceLibrary();
// From the library when one is in use and holds the id, else from the own table;
// empty when neither has it.
std::string ShellLoadString(uint32_t id);
// From the own table only.
std::string ShellLoadOwnString(uint32_t id);
// Fills the "%s" of a resource string with the texts in order ("%%" gives '%').
// Library strings come from outside the program, so no other conversion is honoured.
std::string ShellFormatString(const std::string& format, std::initializer_list<const char*> texts);
