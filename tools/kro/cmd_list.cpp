// kro list: hubs heard and boxes found, as a table.
#include <chrono>
#include <thread>

#include <algorithm>
#include <string>
#include <vector>

#include "box_finder.h"
#include "commands.h"
#include "library_notes.h"

namespace kro_cli {

namespace {

// How long the listing waits for the library's notes of its pass.
constexpr int kNoteWaitMs = 1000;

// Hubs announce themselves every few seconds; listen before listing.
// On a terminal the wait shows a countdown.
bool listen_for_hubs(double wait_s, const CliIo& io) {
    const auto start = std::chrono::steady_clock::now();
    // The wait is cut to whole milliseconds: 2.0 gives 2000, while 0.0004 gives 0 and the loop
    // below never runs.
    const auto end = start + std::chrono::milliseconds(static_cast<long long>(wait_s * 1000));
    static const char kSpin[] = "|/-\\";
    int tick = 0;
    bool shown = false;
    while (std::chrono::steady_clock::now() < end) {
        if (io.stop_requested()) break;
        if (io.out_is_tty) {
            const double left =
                std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
            // The carriage return redraws the same line, and tick % 4 cycles through the four
            // spinner characters. The deadline can pass between the loop test and this
            // calculation, so a negative remainder is shown as 0.0.
            std::fprintf(io.out, "\r%c listening for hubs... %.1f s ", kSpin[tick++ % 4], left > 0 ? left : 0.0);
            std::fflush(io.out);
            shown = true;
        }
        // Short naps keep Ctrl-C responsive; the last one may run past the deadline by about a
        // tenth of a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (shown) {
        // Forty blanks cover the countdown, which takes 30 columns at "2.0 s", and the final
        // return lets the next output start at the left edge.
        std::fprintf(io.out, "\r%40s\r", "");
        std::fflush(io.out);
    }
    // The flag is read again, so a Ctrl-C during the last nap still counts as an interruption.
    return !io.stop_requested();
}

}  // namespace

int cmd_list(const CliOptions& o, const CliIo& io) {
    heard_hubs();  // starts listening
    if (!listen_for_hubs(o.wait_s, io)) {
        std::fprintf(io.err, "kro: interrupted\n");
        return kExitInterrupted;
    }
    const std::vector<std::string> hubs = heard_hubs();
    // This pass must come before the notes are synced below, since they are to describe its boxes.
    // The hub filter applies here only; the hubs line still names every hub heard.
    const std::vector<BoxEntry> boxes = enumerate_boxes(o.hub);

    if (hubs.empty()) {
        std::fprintf(io.out, "Hubs: none heard\n");
    } else {
        std::fprintf(io.out, "Hubs:");
        for (const auto& h : hubs) std::fprintf(io.out, " %s", h.c_str());
        std::fprintf(io.out, "\n");
    }
    // The library's notes on held and doubtful boxes of this pass.
    LibraryNotes& notes = LibraryNotes::process();
    notes.sync(kNoteWaitMs);
    const std::vector<std::string> held_ports = notes.held_ports();
    // Shared by the empty and the filled listing, so held ports are reported even when no box was
    // found.
    auto print_held_ports = [&] {
        if (held_ports.empty()) return;
        std::fprintf(io.out, "\nHeld by other programs, box not known:\n");
        for (const std::string& h : held_ports) std::fprintf(io.out, "  %s\n", h.c_str());
    };
    if (boxes.empty()) {
        std::fprintf(io.out, "Boxes: none\n");
        print_held_ports();
        // Without a hub filter the chosen format has no placeholder, and the extra argument is
        // ignored.
        std::fprintf(io.err, o.hub.empty() ? "kro: no box found. Plug a box into a USB port or check that its hub is on this network.\n"
                                           : "kro: no box found behind hub %s.\n",
                     o.hub.c_str());
        return kExitNoBox;
    }
    std::fprintf(io.out, "%-5s %-20s %4s  %-17s %-17s %s\n", "PORT", "HUB", "SLOT", "MAC", "ID", "STATE");
    std::vector<std::string> doubtful;
    for (const BoxEntry& b : boxes) {
        const std::string key = normalise_box_key(b.mac);
        LibraryNotes::Held held;
        std::string state = "free";
        // A conflict is tested first and hides a holder, because with several ports answering the
        // row's identity is itself in doubt.
        if (!notes.conflicts(key).empty()) {
            state = "conflict (see below)";
            // Two rows with the same MAC share one key, so both say "conflict" but the details
            // below are printed once.
            if (std::find(doubtful.begin(), doubtful.end(), key) == doubtful.end()) doubtful.push_back(key);
        } else if (notes.held(key, &held)) {
            state = "held by another program" + (held.who.empty() ? std::string() : " (" + held.who + ")");
        }
        std::fprintf(io.out, "%-5s %-20s %4d  %-17s %-17s %s\n", b.local() ? "usb" : "net",
                     name_text(b.dev.hub_name).c_str(), b.dev.slot, b.mac.c_str(), b.id.c_str(), state.c_str());
    }
    print_held_ports();
    // Details wait until the table is complete, so they do not break up its rows.
    for (const std::string& key : doubtful) {
        std::fprintf(io.out, "\nMore than one port answers as box %s; one of them may pretend to be it:\n", key.c_str());
        for (const std::string& c : notes.conflicts(key)) std::fprintf(io.out, "  %s\n", c.c_str());
    }
    std::fflush(io.out);
    return kExitOk;
}

}  // namespace kro_cli
