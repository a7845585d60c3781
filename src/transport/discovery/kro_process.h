// Everything the library keeps for the whole process, in one place.
//
// Creation order (each part may use the parts made before it):
//   1. the runtime's context (RuntimeProcess, runtime()): 1a. the logger,
//      1b. the thread registry (it logs). Made by the runtime on its first
//      use (the first log line or the first named thread), since every layer
//      logs and starts threads; the logger stops its thread at exit.
//   2. the set of serial ports the process holds open (open_ports(); the
//      process's own made by the channels layer, OpenPortSet::process()),
//      and the host-wide claims on box endpoints (HostClaims::process(),
//      made by the claims layer on first use, never torn down: a channel may
//      let go of its claim while the process exits; tests make their own);
//   3. the MAC registry;
//   4. the device tables (pin the MACs of held boxes in 3);
//   5. the hub registry (the process's own: made by the hubs layer, listen_hub());
//   6. the notification pipe's sender (binds its UDP socket; the process's own
//      made by the pipe layer, GMsgPIPE::get_ins());
//   7. the local port-listing override (a test seam, empty normally).
// Teardown is the reverse order. The process's own context is made on first
// use, before any handle, discovery pass or hub listener touches it, and is
// never torn down (nor are parts 1 and 2): the hub listener thread and
// workers of handles the application never disconnected may still run, log
// and close their ports while the process exits.
//
// Tests build a fresh context of their own (parts 2 to 7) and drive the
// parts through it; it is independent of the process's context. Its
// runtime() is the process's: the layers reach the logger and the thread
// registry through their own functions (logging, namespace MyThread), and
// tests build a ThreadRegistry or AsyncLogger of their own for those.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "device_tables.h"
#include "hub_registry.h"
#include "mac_registry.h"
#include "msg_pipe.h"
#include "open_port_set.h"
#include "port_info.h"
#include "runtime_process.h"

class KroProcess {
public:
    using PortLister = std::function<std::vector<PortInfoAb>()>;

    // A fresh context with parts of its own (tests).
    KroProcess();
    ~KroProcess() = default;
    KroProcess(const KroProcess&) = delete;
    KroProcess& operator=(const KroProcess&) = delete;

    // The process's context.
    static KroProcess& get();

    RuntimeProcess& runtime() { return m_runtime; }
    OpenPortSet& open_ports() { return m_open_ports; }
    MacRegistry& macs() { return m_macs; }
    DeviceTables& devices() { return m_devices; }
    HubRegistry& hubs() { return m_hubs; }
    GMsgPIPE& pipe() { return m_pipe; }

    // The local port-listing override; an empty one means the platform's
    // listing.
    void set_port_override(PortLister fn);
    PortLister port_override();

private:
    struct ProcessWide {};
    // The process's context: the runtime's context, the open-port set, the
    // hub registry and the pipe sender are the ones their own layers hand
    // out (RuntimeProcess::get(), OpenPortSet::process(), listen_hub(),
    // GMsgPIPE::get_ins()), which the layers below this one reach without
    // going up to it.
    explicit KroProcess(ProcessWide);

    // Declared in creation order; destroyed in the reverse.
    RuntimeProcess& m_runtime;
    std::unique_ptr<OpenPortSet> m_own_ports;  // fresh contexts only
    OpenPortSet& m_open_ports;
    MacRegistry m_macs;
    DeviceTables m_devices;
    std::unique_ptr<HubRegistry> m_own_hubs;  // fresh contexts only
    std::unique_ptr<GMsgPIPE> m_own_pipe;     // fresh contexts only
    HubRegistry& m_hubs;
    GMsgPIPE& m_pipe;
    std::mutex m_override_lock;
    PortLister m_override;
};
