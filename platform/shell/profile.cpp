/*
 * Keeps an INI-style settings file in memory as ordered sections of key and value entries. SetPath
 * loads the file, reads are answered from memory, and each change rewrites the whole file through
 * SaveLocked. Public methods take the mutex, and those ending in Locked expect it to be held.
 * Section and key names compare without regard to case.
 */
#include "platform/shell/profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <strings.h>
#include <unistd.h>

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

} // namespace

void CProfile::SetPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = path;
    LoadLocked();
}

void CProfile::LoadLocked() {
    // A file that cannot be opened leaves the profile empty. Comment lines are not stored, so the
    // next save drops them.
    m_sections.clear();
    std::ifstream in(m_path);
    std::string line;
    Section* current = nullptr;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';')
            continue;
        if (t[0] == '[') {
            // "[Main]" has its bracket at 5, so 4 characters are taken; without a closing bracket
            // the rest of the line is the name.
            size_t close = t.find(']');
            m_sections.push_back(
                {Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)), {}});
            // Taken anew after each push_back, which may move the sections in memory.
            current = &m_sections.back();
            continue;
        }
        size_t eq = t.find('=');
        // Entries ahead of the first section header are ignored.
        if (!current || eq == std::string::npos)
            continue;
        // Only the first '=' separates, so "a=b=c" stores "b=c" under "a".
        current->entries.push_back({Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))});
    }
}

bool CProfile::SaveLocked() const {
    // Written beside and renamed over, so a crash never leaves half a profile.
    std::string tmp = m_path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    for (const Section& s : m_sections) {
        std::fprintf(f, "[%s]\n", s.name.c_str());
        for (const Entry& e : s.entries)
            std::fprintf(f, "%s=%s\n", e.key.c_str(), e.value.c_str());
        std::fprintf(f, "\n");
    }
    bool ok = std::fflush(f) == 0;
    // fclose stands first so that the file is closed even when the flush has failed.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), m_path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The result points into m_sections, so use or copy it before the lock is released.
const std::string* CProfile::FindLocked(const char* section, const char* key) {
    for (const Section& s : m_sections) {
        if (!SameName(s.name, section))
            continue;
        for (const Entry& e : s.entries)
            if (SameName(e.key, key))
                return &e.value;
    }
    return nullptr;
}

int32_t CProfile::GetInt(const char* section, const char* key, int32_t defaultValue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string* v = FindLocked(section, key);
    if (!v)
        return defaultValue;
    // Like the toolkit: leading decimal digits count, anything else reads 0.
    return static_cast<int32_t>(std::strtol(v->c_str(), nullptr, 10));
}

std::string CProfile::GetString(const char* section, const char* key, const char* defaultValue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string* v = FindLocked(section, key);
    if (v)
        return *v;
    return defaultValue ? defaultValue : "";
}

bool CProfile::WriteInt(const char* section, const char* key, int32_t value) {
    // Takes no lock here, because WriteString locks the same non-recursive mutex.
    return WriteString(section, key, std::to_string(value).c_str());
}

bool CProfile::WriteString(const char* section, const char* key, const char* value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_path.empty())
        return false;
    Section* sec = nullptr;
    for (Section& s : m_sections)
        if (SameName(s.name, section))
            sec = &s;
    // A null value deletes the key. With no such section there is nothing to do, and the file is
    // not rewritten.
    if (!value) {
        if (!sec)
            return true;
        std::erase_if(sec->entries, [&](const Entry& e) { return SameName(e.key, key); });
        return SaveLocked();
    }
    if (!sec) {
        m_sections.push_back({section, {}});
        sec = &m_sections.back();
    }
    // Line breaks would split the entry on the next read.
    std::string v = value;
    std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
    for (Entry& e : sec->entries) {
        if (SameName(e.key, key)) {
            // Memory changes before the save, so after a false result reads already return the new
            // value.
            e.value = v;
            return SaveLocked();
        }
    }
    sec->entries.push_back({key, v});
    return SaveLocked();
}

bool CProfile::DeleteKey(const char* section, const char* key) {
    return WriteString(section, key, nullptr);
}
