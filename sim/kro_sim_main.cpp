// kro-sim: simulated boxes on pseudo-terminals for trying the library without
// hardware. Each box prints the port name to open; it answers the library's
// commands and streams when asked, until Ctrl-C.
//
//   kro-sim                         one box with a 4-channel head (type 102)
//   kro-sim --box 101 --box 44:off  two boxes; the second head is not connected
//   kro-sim --box 102 --signal sine --verbose
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "box_sim.h"
#include "sim_presets.h"

namespace {

void usage() {
    std::puts(
        "usage: kro-sim [--box TYPE[:off|:nohead]]... [--signal ramp|edges|sine] [--verbose]\n"
        "  TYPE      head type code: 101, 44, 102, 103, 34 or any other number\n"
        "  :off      the head is bound but not connected\n"
        "  :nohead   no head bound to the box\n"
        "  --signal  sample pattern (default ramp)\n"
        "  --verbose print every line the library writes to a box");
}

struct BoxArg {
    int head_type = 102;
    bool connected = true;
    bool bound = true;
};

bool parse_box(const std::string& text, BoxArg* out) {
    const size_t colon = text.find(':');
    char* end = nullptr;
    const std::string num = text.substr(0, colon);
    out->head_type = static_cast<int>(std::strtol(num.c_str(), &end, 10));
    if (num.empty() || *end != '\0') return false;
    if (colon == std::string::npos) return true;
    const std::string opt = text.substr(colon + 1);
    if (opt == "off") out->connected = false;
    else if (opt == "nohead") out->bound = false;
    else return false;
    return true;
}

std::string printable(const std::string& line) {
    std::string s;
    for (unsigned char c : line) {
        if (c == '\r') s += "\\r";
        else if (c == '\n') s += "\\n";
        else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        } else s += static_cast<char>(c);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<BoxArg> boxes;
    kro_sim::SignalSpec signal;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--box" && i + 1 < argc) {
            BoxArg b;
            if (!parse_box(argv[++i], &b)) {
                usage();
                return 2;
            }
            boxes.push_back(b);
        } else if (a == "--signal" && i + 1 < argc) {
            const std::string k = argv[++i];
            if (k == "ramp") signal.kind = kro_sim::SignalKind::ramp;
            else if (k == "edges") signal.kind = kro_sim::SignalKind::edges;
            else if (k == "sine") signal.kind = kro_sim::SignalKind::sine;
            else {
                usage();
                return 2;
            }
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (boxes.empty()) boxes.push_back(BoxArg{});

    // Ctrl-C and termination are taken synchronously below.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    std::vector<std::unique_ptr<kro_sim::BoxSim>> sims;
    for (size_t i = 0; i < boxes.size(); ++i) {
        kro_sim::BoxConfig cfg = kro_sim::sim_box_config(static_cast<int>(i), boxes[i].head_type);
        if (!boxes[i].bound) {
            cfg.head_mac.clear();
            cfg.head_type = 0;
        }
        cfg.head_connected = boxes[i].bound && boxes[i].connected;
        cfg.signal = signal;
        try {
            sims.push_back(std::make_unique<kro_sim::BoxSim>(cfg));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kro-sim: %s\n", e.what());
            return 1;
        }
        const auto& s = *sims.back();
        std::printf("box%zu port=%s boxMac=%s boxId=%s headType=%d headMac=%s headConnected=%d\n", i,
                    s.port_name().c_str(), cfg.box_mac.c_str(), cfg.box_id.c_str(), cfg.head_type,
                    cfg.head_mac.empty() ? "-" : cfg.head_mac.c_str(), cfg.head_connected ? 1 : 0);
    }
    std::printf("running; Ctrl-C to stop\n");
    std::fflush(stdout);

    std::vector<size_t> seen(sims.size(), 0);
    std::vector<bool> was_streaming(sims.size(), false);
    for (;;) {
        struct timespec tick {0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&stop_set, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) break;
        for (size_t i = 0; i < sims.size(); ++i) {
            if (verbose) {
                const auto cmds = sims[i]->commands();
                for (size_t k = seen[i]; k < cmds.size(); ++k)
                    std::printf("box%zu <- %s\n", i, printable(cmds[k]).c_str());
                seen[i] = cmds.size();
            }
            const bool st = sims[i]->streaming();
            if (st != was_streaming[i]) {
                std::printf("box%zu %s\n", i, st ? "streaming" : "stopped");
                was_streaming[i] = st;
            }
        }
        std::fflush(stdout);
    }
    std::printf("stopping\n");
    return 0;
}
