// A kro (or kro-sim, or any) child process with its output in files, for
// the tests and benchmarks that run the tools as separate processes.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kro_child {

using Clock = std::chrono::steady_clock;
constexpr int kExitWaitMs = 15000;  // kro stream ends this fast after Ctrl-C

inline std::string temp_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/kro_stream_test.XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "/tmp");
    }();
    return dir;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One kro child process with its output in files. It runs in a folder of
// its own with core files allowed: when it dies of a signal and the system
// left a core file there, err() ends with the stacks of its threads, so
// that a crash seen once, on a machine nobody can log into, can be read.
class KroProcess {
public:
    // program: the tool and what runs it (kro.exe under Wine, say).
    explicit KroProcess(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {},
                        const std::vector<std::string>& program = {KRO_TOOL}) {
        static int serial = 0;
        const std::string base = temp_dir() + "/kro" + std::to_string(++serial);
        m_out = base + ".out";
        m_err = base + ".err";
        m_dir = base + ".cwd";
        ::mkdir(m_dir.c_str(), 0755);
        std::vector<std::string> argv_s = program;
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
        env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
        std::vector<char*> envp;
        for (std::string& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, m_dir.c_str());
        if (posix_spawn(&m_pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        m_program = argv_s[0];
        m_native = program.size() == 1;
        struct rlimit core {};
        if (m_pid > 0 && ::getrlimit(RLIMIT_CORE, &core) == 0) {
            core.rlim_cur = core.rlim_max;
            (void)::prlimit(m_pid, RLIMIT_CORE, &core, nullptr);
        }
    }
    ~KroProcess() {
        if (m_pid > 0 && m_rc == kRunning) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    KroProcess(const KroProcess&) = delete;
    KroProcess& operator=(const KroProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    bool running() {
        poll();
        return m_rc == kRunning;
    }
    // The exit code, or -1 when it did not end in time (it is then killed).
    int wait_exit(int timeout_ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (m_rc == kRunning && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_rc = -1;
        }
        return m_rc;
    }
    int interrupt(int timeout_ms = kExitWaitMs) {
        if (running()) ::kill(m_pid, SIGINT);
        return wait_exit(timeout_ms);
    }
    std::string out() const { return read_file(m_out); }
    std::string err() const { return read_file(m_err) + crash_stacks(); }

private:
    static constexpr int kRunning = -1000;
    static constexpr size_t kMaxStackText = 64 * 1024;
    // The threads' stacks from the core file of a child that died of a
    // signal, read once; empty when there is none or no debugger to read it.
    const std::string& crash_stacks() const {
        if (!m_stacks_read && m_native && m_signalled) {
            m_stacks = read_stacks();
            m_stacks_read = true;
        }
        return m_stacks;
    }
    std::string read_stacks() const {
        const std::string core = m_dir + "/core";
        if (::access(core.c_str(), R_OK) != 0) return {};
        const std::string cmd = "gdb -batch -nx -ex 'thread apply all bt' '" + m_program + "' '" + core + "' 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return {};
        std::string text = "\nstacks of the crashed kro (" + core + "):\n";
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0 && text.size() < kMaxStackText) text.append(buf, n);
        ::pclose(p);
        return text;
    }
    void poll() {
        if (m_pid <= 0 || m_rc != kRunning) return;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_signalled = WIFSIGNALED(status);
        }
    }
    pid_t m_pid = -1;
    int m_rc = kRunning;
    std::string m_out, m_err, m_dir, m_program;
    bool m_native = true;  // the tool itself, not a program that runs it
    bool m_signalled = false;
    mutable std::string m_stacks;
    mutable bool m_stacks_read = false;
};

}  // namespace kro_child
