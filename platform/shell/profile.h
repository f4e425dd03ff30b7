// Private profile: an INI file of [Section] key=value lines, read and written
// the way the window toolkit's profile functions behave (names compare
// without case, every write goes to the file at once).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CProfile {
public:
    // Names the file; nothing is read until the first lookup.
    void SetPath(const std::string& path);
    const std::string& GetPath() const { return m_path; }

    int32_t GetInt(const char* section, const char* key, int32_t defaultValue);
    std::string GetString(const char* section, const char* key, const char* defaultValue);
    bool WriteInt(const char* section, const char* key, int32_t value);
    bool WriteString(const char* section, const char* key, const char* value);
    // A null value deletes the key.
    bool DeleteKey(const char* section, const char* key);

private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    void LoadLocked();
    bool SaveLocked() const;
    const std::string* FindLocked(const char* section, const char* key);

    std::mutex m_mutex;
    std::string m_path;
    std::vector<Section> m_sections;
};
