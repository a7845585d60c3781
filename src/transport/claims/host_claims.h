// Host-wide claims on box endpoints: before a program on this computer
// sends a byte to a box (to probe it or to hold it with a handle), it claims
// the box's endpoint here, so that no other KroSDK program on the computer
// talks to that box meanwhile. An endpoint is a hub device's TCP address or
// a local serial device. A claim is a lock file in the user's claim folder
// (claim_file.h); the system lets go of it when its holder ends, however it
// ends, so a program that was killed never leaves a box held.
//
// When the folder cannot be used, claims are off: one log line says why,
// and everything works as without them (the serial port's own exclusive
// open still keeps local boxes apart).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "claim_file.h"
#include "claim_holder.h"

class HostClaims {
public:
    // A probe ends within this (its connect, commands and reads); who finds
    // one under way waits for it this long at most.
    static constexpr int64_t kProbeWaitMs = 1500;
    // How often a claim under way is looked at again meanwhile.
    static constexpr uint32_t kRetryStepMs = 20;

    enum class Result {
        claimed,  // `claim` holds the endpoint
        held,     // another holder has it; `holder` says who (as far as known)
        off,      // claims cannot be made here; go on without one
    };
    struct Attempt {
        Result result = Result::off;
        std::unique_ptr<ClaimFile> claim;
        ClaimHolder holder;
    };

    // Claims in `folder`; an empty folder means the user's claim folder
    // (claim_folder()), found on first use.
    explicit HostClaims(std::string folder = std::string());
    HostClaims(const HostClaims&) = delete;
    HostClaims& operator=(const HostClaims&) = delete;

    // The process's claims (see KroProcess): made on first use, never
    // destroyed, since channels may still let go of theirs at exit.
    static HostClaims& process();

    // Claims `endpoint` for `me` (whose pid is filled in). While a probe
    // holds it, waits up to probe_wait_ms for that probe to end; a handle's
    // claim is answered at once, and so is a probe that meets another probe
    // of this process (the same endpoint listed under two names).
    Attempt claim(const std::string& endpoint, ClaimHolder me, int64_t probe_wait_ms = kProbeWaitMs);
    // Whether claims can be made (resolves the folder on the first call).
    bool enabled();

    // Endpoint names: a hub device's TCP address, a local serial device.
    static std::string net_endpoint(const std::string& ip, uint16_t tcp_port);
    static std::string device_endpoint(const std::string& device);

private:
    // The claim file's path for an endpoint, or empty when claims are off.
    std::string path_of(const std::string& endpoint);

    std::mutex m_lock;  // guards the folder's resolution
    bool m_resolved = false;
    bool m_enabled = false;
    std::string m_folder;
};
