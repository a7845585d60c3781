/*
 * Turns the box named on the command line into an open handle, or into a printed reason and an
 * exit code. The search runs first and the connect only on its result, so an interrupted or empty
 * search never reaches kro_sdk_connect. Both failure paths then consult the process-wide library
 * notes, which are synced before they are read because they arrive on another thread.
 */
#include "box_open.h"

#include <string>
#include <vector>

#include "library_notes.h"

namespace kro_cli {

namespace {

// How long a failed open waits for the library's note on why (it is written
// before kro_sdk_connect returns and arrives on the log's thread).
constexpr int kNoteWaitMs = 1000;

}  // namespace

OpenedBox open_box(const CliOptions& o, const CliIo& io) {
    OpenedBox r;
    const FindResult f = find_box(o.box_key, o.wait_s, io);
    if (f.interrupted) {
        std::fprintf(io.err, "kro: interrupted while looking for box %s\n", o.box.c_str());
        r.exit_code = kExitInterrupted;
        return r;
    }
    // The seen list comes from the last pass only, so a box that dropped out earlier is not
    // offered as an alternative.
    if (!f.found) {
        if (f.seen.empty()) {
            std::fprintf(io.err,
                         "kro: no box found. Plug a box into this computer's USB port or make sure its hub is "
                         "on this network, then try again (or allow longer with --wait).\n");
        } else {
            std::fprintf(io.err, "kro: no box with MAC %s; found:", o.box.c_str());
            for (const BoxEntry& b : f.seen) std::fprintf(io.err, " %s", b.mac.c_str());
            std::fprintf(io.err, "\n     (run 'kro list' to see all boxes)\n");
        }
        print_held_ports(io);
        r.exit_code = kExitNoBox;
        return r;
    }
    // Stored before the connect, so the caller still has the box's details when the handle comes
    // back null.
    r.box = f.box;
    r.handle = kro_sdk_connect(f.box.dev.mac, nullptr);
    if (r.handle == nullptr) r.exit_code = report_open_failure(f.box, io);
    return r;
}

void print_held_ports(const CliIo& io) {
    LibraryNotes::process().sync(kNoteWaitMs);
    const std::vector<std::string> held = LibraryNotes::process().held_ports();
    if (held.empty()) return;
    std::fprintf(io.err, "     Other programs hold ports whose box could not be asked who it is:\n");
    for (const std::string& h : held) std::fprintf(io.err, "       %s\n", h.c_str());
}

int report_open_failure(const BoxEntry& box, const CliIo& io) {
    const std::string key = normalise_box_key(box.mac);
    LibraryNotes::Held held;
    // Without this wait, a note still on its way would be missed and the vaguer message at the end
    // printed.
    LibraryNotes::process().sync(kNoteWaitMs);
    if (LibraryNotes::process().held(key, &held)) {
        std::fprintf(io.err, "kro: box %s %s\n", box.mac.c_str(), busy_text(held).c_str());
        return kExitBoxBusy;
    }
    // Reached only when no holder is noted for this key: a known holder takes precedence over
    // conflicting ports.
    const std::vector<std::string> conflicts = LibraryNotes::process().conflicts(key);
    if (!conflicts.empty()) {
        std::fprintf(io.err,
                     "kro: box %s is not opened: more than one port answers as this box, and one of them may "
                     "pretend to be it:\n",
                     box.mac.c_str());
        for (const std::string& c : conflicts) std::fprintf(io.err, "     %s\n", c.c_str());
        std::fprintf(io.err, "     (unplug the box you do not mean, or find out which device on the network "
                             "answers as it)\n");
        return kExitFailure;
    }
    // No note explains the failure, so the wording stays a guess that depends on whether the box
    // is local or behind a hub.
    std::fprintf(io.err, "kro: box %s was found but cannot be opened: %s\n", box.mac.c_str(),
                 box.local() ? "another program is probably using it (close that program, or unplug and "
                               "replug the box)"
                             : "another program may be using it, or its hub stopped answering");
    return kExitBoxBusy;
}

}  // namespace kro_cli
