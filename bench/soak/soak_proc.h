// Resident memory, open descriptors and threads of this process, from /proc.
#pragma once
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace soak {

// Takes a snapshot of the process's levels with now(), and raise_to() folds later snapshots into a
// running peak. A level that cannot be read stays 0.
struct ProcLevels {
    int64_t rss_kib = 0;
    int64_t fds = 0;
    int64_t threads = 0;

    static ProcLevels now() {
        ProcLevels p;
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line)) {
            // stoll skips the padding after the six-character label and stops at the unit, so
            // "VmRSS:   5120 kB" gives 5120.
            if (line.rfind("VmRSS:", 0) == 0) p.rss_kib = std::stoll(line.substr(6));
            if (line.rfind("Threads:", 0) == 0) p.threads = std::stoll(line.substr(8));
        }
        if (DIR* d = opendir("/proc/self/fd")) {
            // Skips the "." and ".." entries; the others are named by descriptor number.
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') ++p.fds;
            closedir(d);
            --p.fds;  // the directory's own descriptor
        }
        return p;
    }
    // Each field peaks on its own, so the result may match no single moment: rss 100, fds 9 raised
    // to rss 80, fds 12 gives 100 and 12.
    void raise_to(const ProcLevels& o) {
        rss_kib = std::max(rss_kib, o.rss_kib);
        fds = std::max(fds, o.fds);
        threads = std::max(threads, o.threads);
    }
};

}  // namespace soak
