/*
 * Looks up strings by number, first in an optional library parsed from a text file, then in a
 * table the program hands over. Both sources sit in file-level globals, set through their own
 * functions and read by the lookups. A library is parsed in full before it can be installed, and
 * its product version is kept aside from the strings. Formatting is a separate step on a string
 * already loaded.
 */
#include "platform/shell/string_table.h"

#include <cstdlib>
#include <fstream>

namespace {

// The table and the version text are borrowed, not copied, so the caller must keep them alive.
const ShellStringEntry* g_ownTable = nullptr;
size_t g_ownCount = 0;
const char* g_ownVersion = "";
std::unique_ptr<CResourceLibrary> g_library;

} // namespace

std::unique_ptr<CResourceLibrary> CResourceLibrary::Load(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return nullptr;
    auto lib = std::unique_ptr<CResourceLibrary>(new CResourceLibrary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        // Splits at the first '=', so the value may contain more of them.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "ProductVersion") {
            lib->m_productVersion = value;
            continue;
        }
        char* end = nullptr;
        unsigned long id = std::strtoul(key.c_str(), &end, 10);
        // Takes only keys that are numbers to the last character: "xyz" stops strtoul at 'x' and
        // is skipped. A repeated id keeps its last text.
        if (end && *end == '\0' && !key.empty())
            lib->m_strings[static_cast<uint32_t>(id)] = value;
    }
    return lib;
}

const std::string* CResourceLibrary::FindString(uint32_t id) const {
    auto it = m_strings.find(id);
    return it == m_strings.end() ? nullptr : &it->second;
}

void ShellSetOwnStrings(const ShellStringEntry* table, size_t count, const char* productVersion) {
    g_ownTable = table;
    g_ownCount = count;
    g_ownVersion = productVersion ? productVersion : "";
}

const char* ShellGetOwnProductVersion() {
    return g_ownVersion;
}

void ShellSetResourceLibrary(std::unique_ptr<CResourceLibrary> library) {
    // Destroys the previous library, and with it the strings that FindString pointed to.
    g_library = std::move(library);
}

const CResourceLibrary* ShellGetResourceLibrary() {
    return g_library.get();
}

std::string ShellLoadOwnString(uint32_t id) {
    for (size_t i = 0; i < g_ownCount; ++i)
        if (g_ownTable[i].id == id)
            return g_ownTable[i].text;
    return {};
}

std::string ShellLoadString(uint32_t id) {
    if (g_library) {
        if (const std::string* s = g_library->FindString(id))
            return *s;
    }
    return ShellLoadOwnString(id);
}

std::string ShellFormatString(const std::string& format, std::initializer_list<const char*> texts) {
    std::string out;
    auto next = texts.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
            // A missing or null text adds nothing, yet the place is still used up.
            if (next != texts.end() && *next)
                out += *next;
            if (next != texts.end())
                ++next;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}
