// Helpers of the kro tool's tests: running a command in-process with its
// output captured, temporary folders, and reading a recording back with
// MNE-Python.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"

namespace cli_test {

struct RunResult {
    int rc = -1;
    std::string out, err;
};

inline std::string slurp(FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// Runs `kro args...` in this process (so simulated boxes are visible).
// `tty`: behave as on a terminal (live progress lines).
inline RunResult run_kro(const std::vector<std::string>& args, const std::atomic<bool>* stop = nullptr,
                         bool tty = false) {
    RunResult r;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    kro_cli::CliIo io;
    io.out = out;
    io.err = err;
    io.out_is_tty = tty;
    io.stop = stop;
    r.rc = kro_cli::run_cli(args, io);
    std::fflush(out);
    std::fflush(err);
    r.out = slurp(out);
    r.err = slurp(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kro_cli_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

inline Json parse_json_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return Json(cJSON_Parse(ss.str().c_str()));
}

inline const cJSON* item(const cJSON* o, const char* key) { return cJSON_GetObjectItemCaseSensitive(o, key); }
inline double num(const cJSON* o, const char* key) {
    const cJSON* j = item(o, key);
    return cJSON_IsNumber(j) ? j->valuedouble : std::nan("");
}
inline std::string str(const cJSON* o, const char* key) {
    const cJSON* j = item(o, key);
    return cJSON_IsString(j) ? j->valuestring : "";
}

// What MNE-Python reads from a recording (see read_recording.py); null with
// the reason in `why` when python or MNE is missing or failed.
inline Json read_with_mne(const std::string& path, std::string* why) {
    const std::string cmd = std::string("/usr/bin/python3 ") + KRO_CLI_READER_SCRIPT + " '" + path + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *why = "cannot run /usr/bin/python3";
        return nullptr;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int rc = ::pclose(p);
    Json j(cJSON_Parse(text.c_str()));
    if (rc != 0 || !j) {
        *why = "reading with MNE-Python failed (is Debian's python3-mne installed?): " + text.substr(0, 2000);
        return nullptr;
    }
    return j;
}

}  // namespace cli_test
