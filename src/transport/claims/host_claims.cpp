#include "host_claims.h"

#include <cctype>
#include <cstdint>

#include "wq_log.h"
#include "wq_time.h"

namespace {

// File names stay well within every file system's limit; a longer endpoint
// name keeps its start and gets a hash of the whole.
constexpr size_t kMaxFileName = 96;

// The claims' log lines carry the class's name.
constexpr const char* kLogTag = "HostClaims";

std::string file_name(const std::string& endpoint) {
    std::string name;
    for (unsigned char c : endpoint) name += (std::isalnum(c) || c == '.' || c == '-') ? static_cast<char>(c) : '_';
    if (name.size() > kMaxFileName) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : endpoint) h = (h ^ c) * 1099511628211ull;
        name = name.substr(0, kMaxFileName - 17) + "-" + std::to_string(h);
    }
    return name + ".claim";
}

}  // namespace

HostClaims::HostClaims(std::string folder) : m_folder(std::move(folder)) {}

HostClaims& HostClaims::process() {
    // Never destroyed: a channel may let go of its claim during exit.
    static HostClaims* claims = new HostClaims();
    return *claims;
}

bool HostClaims::enabled() {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_resolved) return m_enabled;
    m_resolved = true;
    std::string why;
    m_enabled = m_folder.empty() ? claim_folder(&m_folder, &why) : claim_folder_at(m_folder, &why);
    if (!m_enabled)
        wq_log_out("(%lld) %s: host-wide claims off (%s): another program on this computer may talk to a box this "
                   "one uses\n\n",
                   static_cast<long long>(get_cur_time_ms_stamp()), kLogTag, why.c_str());
    return m_enabled;
}

std::string HostClaims::path_of(const std::string& endpoint) {
    if (!enabled()) return std::string();
    return claim_path(m_folder, file_name(endpoint));
}

HostClaims::Attempt HostClaims::claim(const std::string& endpoint, ClaimHolder me, int64_t probe_wait_ms) {
    Attempt a;
    const std::string path = path_of(endpoint);
    if (path.empty()) return a;  // off
    me.pid = claim_process_id();
    const int64_t give_up_at = get_cur_time_ms() + probe_wait_ms;
    for (;;) {
        std::string why;
        switch (ClaimFile::try_take(path, &a.claim, &why)) {
            case ClaimFile::Outcome::taken:
                (void)a.claim->write_text(me.text());
                a.result = Result::claimed;
                return a;
            case ClaimFile::Outcome::failed:
                // One file that cannot be made (a folder where it should
                // be, a full disk): this endpoint goes without a claim.
                wq_log_out("(%lld) %s: no claim on %s (%s)\n\n", static_cast<long long>(get_cur_time_ms_stamp()),
                           kLogTag, endpoint.c_str(), why.c_str());
                a.result = Result::off;
                return a;
            case ClaimFile::Outcome::held_elsewhere:
                break;
        }
        a.holder = ClaimHolder::parse(read_claim_text(path));
        // Another probe of this process has the endpoint under another
        // port name: what it finds is this port's answer too.
        const bool own_probe = me.probing() && a.holder.probing() && a.holder.pid == me.pid;
        if (!a.holder.probing() || own_probe || get_cur_time_ms() >= give_up_at) {
            a.result = Result::held;
            return a;
        }
        wq_sleep_ms(kRetryStepMs);
    }
}

std::string HostClaims::net_endpoint(const std::string& ip, uint16_t tcp_port) {
    // An address means one endpoint only within its network.
    static const std::string scope = claim_network_scope();
    return "net-" + (scope.empty() ? std::string() : scope + "-") + ip + "-" + std::to_string(tcp_port);
}

std::string HostClaims::device_endpoint(const std::string& device) { return "dev-" + device; }
