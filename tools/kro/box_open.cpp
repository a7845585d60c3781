/*
 * Finds the requested box, connects to it and turns each way of failing into a message and an exit
 * code. A null handle in the result means failure, with exit_code giving the reason; on success
 * exit_code keeps its initial value.
 */
#include "box_open.h"

namespace kro_cli {

OpenedBox open_box(const CliOptions& o, const CliIo& io) {
    OpenedBox r;
    const FindResult f = find_box(o.box_key, o.wait_s, io);
    // Tested before found, because an interrupted search has found nothing either and would be
    // reported as a missing box.
    if (f.interrupted) {
        std::fprintf(io.err, "kro: interrupted while looking for box %s\n", o.box.c_str());
        r.exit_code = kExitInterrupted;
        return r;
    }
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
        r.exit_code = kExitNoBox;
        return r;
    }
    // Stored before connecting, so the caller still has the box's details when the open fails.
    r.box = f.box;
    r.handle = kro_sdk_connect(f.box.dev.mac, nullptr);
    if (r.handle == nullptr) {
        std::fprintf(io.err,
                     "kro: box %s was found but cannot be opened: %s\n", f.box.mac.c_str(),
                     f.box.local() ? "another program is probably using it (close that program, or unplug and "
                                     "replug the box)"
                                   : "another program may be using it, or its hub stopped answering");
        r.exit_code = kExitBoxBusy;
        return r;
    }
    return r;
}

}  // namespace kro_cli
