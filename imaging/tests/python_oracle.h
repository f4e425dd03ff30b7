#pragma once
// Runs a reference script under Debian's python3 for the tests that compare with numpy or cv2:
// the script gets a fresh scratch folder as argv[1] and its standard output comes back.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

inline bool HavePythonModule(const char* module) {
    const std::string command = std::string("/usr/bin/python3 -c 'import ") + module + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A scratch folder removed with everything in it when the object goes.
class CScratchFolder {
public:
    CScratchFolder() {
        char name[] = "/tmp/morvantis_oracle_XXXXXX";
        if (mkdtemp(name))
            path = name;
    }
    ~CScratchFolder() {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;
    std::string File(const char* name) const { return path + "/" + name; }
    std::string path;
};

inline std::string RunPythonScript(const CScratchFolder& folder, const std::string& script, const std::string& args) {
    const std::string scriptPath = folder.File("oracle.py");
    if (FILE* f = std::fopen(scriptPath.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    const std::string command = "/usr/bin/python3 '" + scriptPath + "' '" + folder.path + "' " + args;
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

inline std::string ReadWholeFile(const std::string& path) {
    std::string data;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            data.append(buffer, n);
        std::fclose(f);
    }
    return data;
}
