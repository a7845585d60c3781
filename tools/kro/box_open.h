// Finding and opening the box named on the command line, with a message the
// user can act on when that fails.
#pragma once
#include "KroSDK.h"
#include "box_finder.h"
#include "cli_args.h"
#include "cli_io.h"

namespace kro_cli {

// Disconnects the handle when the scope ends.
class HandleGuard {
public:
    explicit HandleGuard(KroHandle* h) : m_h(h) {}
    ~HandleGuard() { release(); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    KroHandle* get() const { return m_h; }
    // Hands the handle over; the guard no longer disconnects it.
    KroHandle* take() {
        KroHandle* h = m_h;
        m_h = nullptr;
        return h;
    }
    void release() {
        if (m_h != nullptr) kro_sdk_disconnect(m_h);
        m_h = nullptr;
    }

private:
    KroHandle* m_h;
};

struct OpenedBox {
    KroHandle* handle = nullptr;  // null: exit_code says why (message printed)
    int exit_code = kExitOk;
    BoxEntry box;
};

OpenedBox open_box(const CliOptions& o, const CliIo& io);

// After kro_sdk_connect failed for a box that was listed: prints why, as far
// as the library's notes tell ("busy: held by another program (pid N)", two
// ports answering as the box), and returns the exit code.
int report_open_failure(const BoxEntry& box, const CliIo& io);

// After a box was not found: the ports other programs hold whose box this
// process could not ask (one line each), as the library noted them.
void print_held_ports(const CliIo& io);

}  // namespace kro_cli
