// kro-sim: simulated boxes for trying the library without hardware, until
// Ctrl-C (or --seconds). Boxes sit on pseudo-terminals (the port name to open
// is printed), or with --hub behind a simulated network hub on 127.0.0.1 that
// announces itself on UDP 54366 like a real one, so that the library lists
// the boxes as "netPort_..." ports of that hub.
//
//   kro-sim                         one box with a 4-channel head (type 102)
//   kro-sim --box 101 --box 44:off  two boxes; the second head is not connected
//   kro-sim --box 102 --signal sine --verbose
//   kro-sim --hub lab1 --box 101 --box 102 --signal slow-waves --acc still
//   kro-sim --box 102 --signal clean --flat-channel 0 --mains-channel 1
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "box_sim.h"
#include "hub_sim.h"
#include "sim_control.h"
#include "sim_presets.h"

namespace {

constexpr long k_max_channel = 63;  // far beyond any head; keeps the option's number sane

// The stream is a parameter because the text goes to stdout when it was asked for with --help and
// to stderr after a bad command line. The text is one literal passed to fputs, so nothing in it is
// treated as a format.
void usage(std::FILE* out) {
    std::fputs(
        "usage: kro-sim [--hub NAME [--hub-ip ADDR]] [--box TYPE[:off|:nohead]]... [--signal KIND] [--acc still|moving]\n"
        "               [--seconds N] [--drop-every S] [--trigger-every S] [--cut-every S] [--control]\n"
        "               [--first-index N] [--clock-ppm N] [--flat-channel C] [--mains-channel C [--mains-hz F]]\n"
        "               [--one-tunnel] [--verbose]\n"
        "  --hub NAME  serve the boxes behind a simulated hub of that name on 127.0.0.1\n"
        "              (announced on UDP 54366) instead of on pseudo-terminals\n"
        "  --hub-ip    the hub's own loopback address, e.g. 127.0.0.2 (default 127.0.0.1)\n"
        "  --one-tunnel  with --hub: while a PC holds a box, refuse other PCs' connections to it\n"
        "              (the hub answers them with its refusal and closes them) instead of\n"
        "              handing the box to the newest connection\n"
        "  TYPE        head type code: 101, 44, 102, 103, 34 or any other number\n"
        "  :off        the head is bound but not connected\n"
        "  :nohead     no head bound to the box\n"
        "  --signal    ramp (default), edges, sine, slow-waves: sleep-like EEG with\n"
        "              slow oscillations on channel 1 for the slow-wave detector, or\n"
        "              clean: EEG-like 10 Hz and 6 Hz rhythms with a little noise\n"
        "  --acc       accelerometer of the slow-waves and clean signals: still (default) or moving\n"
        "  --flat-channel C   EEG channel C (from 0) of every head holds 0: a dead channel\n"
        "  --mains-channel C  EEG channel C of every head carries 100 uV peak to peak of\n"
        "                     mains hum at --mains-hz F (50 by default) on top of its signal\n"
        "  --seconds   stop after N seconds\n"
        "  --drop-every S     while streaming, drop 3 packets every S seconds (a gap)\n"
        "  --trigger-every S  while streaming, send a trigger event every S seconds\n"
        "  --control   take fault commands from standard input, one per line (gap I N, dup I N,\n"
        "              trigger I TYPE VAL [sample N | at DEVICE_MS], clock I, head I on|off,\n"
        "              silent I, resume I, drop-conn I, unplug I, plug I), each run as it\n"
        "              arrives; each gets \"ok ...\" or \"error ...\"; end of input stops\n"
        "  --first-index N  number the boxes from N (0..255; it picks their MACs), so that\n"
        "              several simulators can run side by side\n"
        "  --cut-every S      with --hub: close the PC's connection to every box every S\n"
        "                     seconds (the box takes the next connection)\n"
        "  --clock-ppm N  the boxes' clocks (and sample clocks) run N parts per million\n"
        "              fast, or slow when N is negative (-10000..10000)\n"
        "  --verbose   print every line the library writes to a box\n",
        out);
}

// One --box option as parsed. The defaults describe a type 102 head that is bound and connected,
// which is also the box made when no --box is given. "44:off" clears connected alone, "44:nohead"
// clears bound alone; box_config() combines the two flags.
struct BoxArg {
    int head_type = 102;
    bool connected = true;
    bool bound = true;
};

struct Args {
    std::vector<BoxArg> boxes;
    // One signal description for the whole run: box_config() copies it into every box, so the
    // boxes differ in head type and head state but not in signal.
    kro_sim::SignalSpec signal;
    std::string hub;
    std::string hub_ip = kro_sim::k_sim_ip;
    // Kept apart from the name because --hub "" is accepted: it selects hub mode with an empty
    // name, which a test for an empty string would take for no hub at all.
    bool hub_mode = false;
    bool one_tunnel = false;  // hub: refuse a second PC's tunnel to a box
    double seconds = 0;  // 0: until Ctrl-C
    double drop_every = 0;     // 0: never
    double trigger_every = 0;  // 0: never
    double cut_every = 0;      // 0: never
    bool verbose = false;
    bool control = false;  // fault commands on standard input
    int first_index = 0;   // index of the first box; picks the MACs
    double clock_ppm = 0;  // boxes' clock error
};

// Splits the text at the first colon: "44:off" gives head type 44 and the option "off". The fields
// are written as parsing goes on, so after false the contents of *out are partly set and the
// caller has to discard them.
bool parse_box(const std::string& text, BoxArg* out) {
    const size_t colon = text.find(':');
    char* end = nullptr;
    // Without a colon, find() returns npos and substr(0, npos) takes the whole text, so a plain
    // "101" goes through the same path.
    const std::string num = text.substr(0, colon);
    out->head_type = static_cast<int>(std::strtol(num.c_str(), &end, 10));
    // The empty test is needed for ":off": strtol on an empty string leaves end at the terminator,
    // which by itself looks like a fully read number. The second test rejects trailing characters
    // such as "44x".
    if (num.empty() || *end != '\0') return false;
    if (colon == std::string::npos) return true;
    const std::string opt = text.substr(colon + 1);
    if (opt == "off") out->connected = false;
    else if (opt == "nohead") out->bound = false;
    else return false;
    return true;
}

// 0: parsed; otherwise the exit code.
int parse_args(int argc, char** argv, Args* a) {
    // Options that take a value step i past it with ++i. When such an option is the last argument,
    // has_value is false, its branch is skipped and the chain falls through to the final return 2.
    // A repeated option overwrites the earlier value, except --box, which adds a box each time.
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        const bool has_value = i + 1 < argc;
        if (s == "--box" && has_value) {
            BoxArg b;
            if (!parse_box(argv[++i], &b)) return 2;
            a->boxes.push_back(b);
        } else if (s == "--signal" && has_value) {
            const std::string k = argv[++i];
            if (k == "ramp") a->signal.kind = kro_sim::SignalKind::ramp;
            else if (k == "edges") a->signal.kind = kro_sim::SignalKind::edges;
            else if (k == "sine") a->signal.kind = kro_sim::SignalKind::sine;
            else if (k == "slow-waves") a->signal.kind = kro_sim::SignalKind::slow_waves;
            else if (k == "clean") a->signal.kind = kro_sim::SignalKind::clean;
            else return 2;
        } else if ((s == "--flat-channel" || s == "--mains-channel") && has_value) {
            const char* text = argv[++i];
            char* end = nullptr;
            const long v = std::strtol(text, &end, 10);
            // The end == text test catches input without any digits, which strtol reports as 0 and
            // which would otherwise select channel 0. A number too large for long comes back as
            // LONG_MAX and fails the range test, so the cast to int below keeps the value.
            if (end == text || *end != '\0' || v < 0 || v > k_max_channel) return 2;
            (s == "--flat-channel" ? a->signal.flat_channel : a->signal.mains_channel) = static_cast<int>(v);
        } else if (s == "--mains-hz" && has_value) {
            const char* text = argv[++i];
            char* end = nullptr;
            a->signal.mains_hz = std::strtod(text, &end);
            // The range is written as a negated "inside" test so that NaN, which strtod accepts as
            // text, is refused too: every comparison with NaN is false.
            if (end == text || *end != '\0' || !(a->signal.mains_hz > 0 && a->signal.mains_hz < 1000)) return 2;
        } else if (s == "--acc" && has_value) {
            const std::string k = argv[++i];
            if (k == "still") a->signal.acc_motion = kro_sim::AccMotion::still;
            else if (k == "moving") a->signal.acc_motion = kro_sim::AccMotion::moving;
            else return 2;
        } else if (s == "--hub" && has_value) {
            a->hub = argv[++i];
            a->hub_mode = true;
        } else if (s == "--hub-ip" && has_value) {
            a->hub_ip = argv[++i];
            if (!kro_sim::is_loopback_ip(a->hub_ip)) return 2;
        } else if (s == "--seconds" && has_value) {
            char* end = nullptr;
            a->seconds = std::strtod(argv[++i], &end);
            // Text without a number yields 0 and is refused by the same test that refuses zero and
            // negative times, so no separate check for missing digits is needed here. That matters
            // because 0 in this field means "no limit".
            if (*end != '\0' || !(a->seconds > 0)) return 2;
        } else if ((s == "--drop-every" || s == "--trigger-every" || s == "--cut-every") && has_value) {
            char* end = nullptr;
            const double v = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(v > 0)) return 2;
            (s == "--drop-every" ? a->drop_every : s == "--trigger-every" ? a->trigger_every : a->cut_every) = v;
        } else if (s == "--first-index" && has_value) {
            const char* text = argv[++i];
            char* end = nullptr;
            const long v = std::strtol(text, &end, 10);
            if (end == text || *end != '\0' || v < 0 || v > 255) return 2;  // "" is no number
            a->first_index = static_cast<int>(v);
        } else if (s == "--clock-ppm" && has_value) {
            char* end = nullptr;
            a->clock_ppm = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(a->clock_ppm >= -10000 && a->clock_ppm <= 10000)) return 2;
        } else if (s == "--one-tunnel") {
            a->one_tunnel = true;
        } else if (s == "--control") {
            a->control = true;
        } else if (s == "--verbose") {
            a->verbose = true;
        } else if (s == "--help" || s == "-h") {
            usage(stdout);
            // Parsing ends here, so options after --help are not looked at, while a bad option
            // before it has already returned 2.
            return 1;
        } else {
            return 2;
        }
    }
    // Guarantees at least one box to the code that follows.
    if (a->boxes.empty()) a->boxes.push_back(BoxArg{});
    return 0;
}

// Turns the i-th --box option into a full configuration. The index passed on is offset by
// --first-index: with --first-index 10, the second box (i = 1) is built as number 11, although it
// is still printed as box1.
kro_sim::BoxConfig box_config(const Args& a, size_t i) {
    const BoxArg& b = a.boxes[i];
    kro_sim::BoxConfig cfg = kro_sim::sim_box_config(a.first_index + static_cast<int>(i), b.head_type);
    if (!b.bound) {
        cfg.head_mac.clear();
        cfg.head_type = 0;
    }
    // Both flags are needed: ":nohead" clears bound but leaves connected at its default of true,
    // and a head that is not bound must not be reported as connected.
    cfg.head_connected = b.bound && b.connected;
    cfg.signal = a.signal;
    cfg.clock_ppm = a.clock_ppm;
    return cfg;
}

// Makes a line fit for one row of terminal output: carriage return and newline become \r and \n,
// other bytes outside printable ASCII become hex, so the byte 0x1B is shown as \x1b.
std::string printable(const std::string& line) {
    std::string s;
    // Taken as unsigned char so that bytes from 0x80 up compare as large values and print as two
    // hex digits; a signed char would be negative here and be widened to a long run of f digits.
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

void print_box(size_t i, const kro_sim::BoxConfig& cfg, const std::string& where) {
    std::printf("box%zu %s boxMac=%s boxId=%s headType=%d headMac=%s headConnected=%d\n", i, where.c_str(),
                cfg.box_mac.c_str(), cfg.box_id.c_str(), cfg.head_type,
                cfg.head_mac.empty() ? "-" : cfg.head_mac.c_str(), cfg.head_connected ? 1 : 0);
}

// What changed on one box since the last look.
struct Watch {
    // Number of commands already printed, used as the index of the next one to print. It stays 0
    // without --verbose.
    size_t seen = 0;
    bool streaming = false;
    bool connected = false;
};

// Compares the box with what was noted at the last call and prints the differences. Since it
// samples the state, a stream that starts and stops again between two calls leaves no message.
// Each box needs its own Watch, kept from call to call.
void report(size_t i, const kro_sim::BoxLogic& box, bool verbose, Watch* w) {
    if (verbose) {
        const auto cmds = box.commands();
        // Resumes where the previous call stopped, which relies on commands() returning the full
        // list with earlier entries still in their places.
        for (size_t k = w->seen; k < cmds.size(); ++k)
            std::printf("box%zu <- %s\n", i, printable(cmds[k]).c_str());
        w->seen = cmds.size();
    }
    const bool st = box.streaming();
    if (st != w->streaming) {
        std::printf("box%zu %s\n", i, st ? "streaming" : "stopped");
        w->streaming = st;
    }
}

// Reads what standard input holds now and runs every complete line; false
// once the input has ended (the controlling process is gone).
bool serve_control(std::string* pending, const std::vector<kro_sim::BoxLogic*>& boxes, kro_sim::HubSim* hub) {
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // The zero timeout makes this a plain question whether input is waiting, so the loop
        // drains what is there and returns without blocking the caller's periodic work.
        if (::poll(&p, 1, 0) != 1) return true;
        char buf[512];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // A closed pipe also makes poll() return 1, and the read then gives 0; this is how the end
        // of input is noticed. Text still in pending without its newline is not run.
        if (n <= 0) return false;
        pending->append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read may hold several lines or part of one. After "gap 0 3\nclo" the first command
        // runs and "clo" stays in pending until a later read or call completes it.
        while ((nl = pending->find('\n')) != std::string::npos) {
            std::string line = pending->substr(0, nl);
            pending->erase(0, nl + 1);
            // Accepts lines ending in \r\n as well, and lets a line of just \r count as empty.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            std::printf("%s\n", kro_sim::run_control_line(line, boxes, hub).c_str());
        }
        // All complete lines are gone at this point, so the size measured is that of one
        // unfinished line. This bounds the memory used when input arrives without newlines.
        if (pending->size() > 4096) pending->clear();  // no line is that long
    }
}

}  // namespace

// Parses the options, builds the boxes either on their own or inside a hub, prints where to reach
// them, then runs one loop that handles stop signals, control lines, status messages and timed
// faults. Returning from main destroys the simulators.
int main(int argc, char** argv) {
    Args args;
    const int rc = parse_args(argc, argv, &args);
    if (rc != 0) {
        if (rc == 2) usage(stderr);
        // Help is a success for the shell, so its internal code 1 becomes exit status 0; a bad
        // command line exits with 2.
        return rc == 1 ? 0 : rc;
    }

    // Ctrl-C and termination are taken synchronously below.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    // Has to come before the simulators are built, because threads inherit the signal mask of the
    // thread that creates them. The signals must also stay blocked for signalfd to deliver them;
    // otherwise their default action would end the process on the spot.
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    // Either sims or hub owns the boxes, depending on the mode. The boxes vector holds plain
    // pointers into the owner, so that the loop below can treat both modes alike. Each BoxSim is a
    // separate heap object, so its pointer stays valid while sims grows.
    std::vector<std::unique_ptr<kro_sim::BoxSim>> sims;
    std::unique_ptr<kro_sim::HubSim> hub;
    std::vector<kro_sim::BoxLogic*> boxes;
    try {
        if (args.hub_mode) {
            kro_sim::HubSimConfig cfg;
            cfg.hub_id = args.hub;
            cfg.ip = args.hub_ip;
            for (size_t i = 0; i < args.boxes.size(); ++i) {
                kro_sim::HubDeviceSpec d;
                d.box = box_config(args, i);
                d.one_tunnel = args.one_tunnel;
                cfg.devices.push_back(d);
            }
            // The configuration must be complete by now, with every device added, since the hub is
            // built from it in one step. The ports printed below are asked of the finished hub.
            hub = std::make_unique<kro_sim::HubSim>(cfg);
            std::printf("hub %s tcp=%s:%u announcing every %d ms to %s:%u\n",
                        args.hub.empty() ? "(no hub_id)" : args.hub.c_str(), cfg.ip.c_str(),
                        hub->tcp_port(), cfg.announce_interval_ms, kro_sim::k_sim_broadcast_ip,
                        hub->announce_port());
            if (args.hub.size() > 20)
                std::printf("note: hub names over 20 characters are shown by the library as the hub's IP\n");
            for (size_t i = 0; i < hub->device_count(); ++i) {
                const auto& d = hub->device(i);
                print_box(i, d.config(),
                          "port=" + d.port_name() + " endpoint=" + cfg.ip + ":" +
                              std::to_string(d.tcp_port()));
                // Pushed in device order, so boxes[i], watch[i] and hub->device(i) refer to the
                // same box throughout the loop.
                boxes.push_back(&hub->device(i));
            }
        } else {
            for (size_t i = 0; i < args.boxes.size(); ++i) {
                sims.push_back(std::make_unique<kro_sim::BoxSim>(box_config(args, i)));
                print_box(i, sims.back()->config(), "port=" + sims.back()->port_name());
                boxes.push_back(sims.back().get());
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kro-sim: %s\n", e.what());
        return 1;
    }
    std::printf("running; Ctrl-C to stop\n");
    // Output to a pipe or file is held in a buffer, so without this a program that started the
    // simulator could wait in vain for the port names.
    std::fflush(stdout);

    struct timespec start {};
    // The monotonic clock does not jump when the system time is set, which keeps the intervals and
    // the --seconds limit right.
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::vector<Watch> watch(boxes.size());
    size_t hub_clients = 0;
    // The first event comes after one full interval, not at the start. Where an option is off the
    // value is 0, and the test on the option itself keeps it from firing.
    double next_drop = args.drop_every, next_trigger = args.trigger_every, next_cut = args.cut_every;
    uint8_t trigger_value = 0;
    std::string control_pending;
    // Stop signals and control lines wake the loop at once; the periodic
    // work below runs at least every 100 ms.
    const int sig_fd = signalfd(-1, &stop_set, SFD_CLOEXEC);
    if (sig_fd < 0) {
        std::perror("kro-sim: signalfd");
        return 1;
    }
    for (;;) {
        pollfd fds[2] = {{sig_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Standard input is watched just with --control; otherwise the count of 1 hides the second
        // entry, and typed text or a closed input has no effect.
        const int n = ::poll(fds, args.control ? 2 : 1, 100);
        // The pending signal is not read from the descriptor, since the loop ends here anyway.
        if (n > 0 && (fds[0].revents & POLLIN) != 0) break;
        // Called on each pass, also after a timeout, as it checks for input itself. Running it
        // before the status reports lets a change made by a command show up in the same pass.
        if (args.control && !serve_control(&control_pending, boxes, hub.get())) break;
        for (size_t i = 0; i < boxes.size(); ++i) {
            report(i, *boxes[i], args.verbose, &watch[i]);
            if (hub) {
                const bool c = hub->device(i).connected();
                if (c != watch[i].connected) {
                    std::printf("box%zu %s\n", i, c ? "PC connected" : "PC disconnected");
                    watch[i].connected = c;
                }
            }
        }
        if (hub && hub->hub_clients() != hub_clients) {
            hub_clients = hub->hub_clients();
            std::printf("hub connections: %zu\n", hub_clients);
        }
        // Sends out the replies to control lines and the status messages of this pass together, so
        // a program reading them through a pipe is not kept waiting.
        std::fflush(stdout);
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and the sum still comes out right: from 10.9 s
        // to 12.1 s it is 2 - 0.8 = 1.2.
        const double run = static_cast<double>(now.tv_sec - start.tv_sec) +
                           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        if (args.drop_every > 0 && run >= next_drop) {
            // Advanced from the planned time, not from now, so delays do not add up: with an
            // interval of 5, an event run at 5.08 is still followed by one due at 10. At most one
            // event runs per pass. A box that is not streaming misses the round; it is not made up
            // later.
            next_drop += args.drop_every;
            for (auto* b : boxes)
                if (b->streaming()) b->drop_next_packets(3);
        }
        if (args.trigger_every > 0 && run >= next_trigger) {
            next_trigger += args.trigger_every;
            // Raised once per round and not per box, so all streaming boxes get the same value and
            // their recordings can be matched. The first value is 1, and after 255 the 8-bit
            // counter wraps to 0.
            ++trigger_value;
            for (auto* b : boxes)
                if (b->streaming()) b->send_trigger(1, trigger_value);
        }
        if (hub && args.cut_every > 0 && run >= next_cut) {
            next_cut += args.cut_every;
            for (size_t i = 0; i < hub->device_count(); ++i)
                if (hub->device(i).connected()) hub->drop_device_connection(i);
        }
        // Checked last, so events due in this pass still run before the stop.
        if (args.seconds > 0 && run >= args.seconds) break;
    }
    std::printf("stopping\n");
    return 0;
}
