/*
 * Tells the channel when a box is already taken. claim_endpoint() turns a held claim into
 * PortBusyException before any connection is made, while parse_tunnel_refusal() only judges bytes
 * already received and leaves raising to its caller. Neither keeps state between calls.
 */
#include "endpoint_claim.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "host_claims.h"
#include "serial_errors.h"

namespace {

constexpr char kRefusalStart[] = "{\"refused\"";
constexpr size_t kRefusalStartLen = sizeof(kRefusalStart) - 1;
constexpr char kTerminator[] = {'\r', '\n', '\0'};

}  // namespace

std::unique_ptr<ClaimFile> claim_endpoint(const std::string& endpoint, const ClaimHolder& me) {
    HostClaims::Attempt a = HostClaims::process().claim(endpoint, me);
    if (a.result == HostClaims::Result::held) {
        PortBusyException::Holder h;
        h.pid = a.holder.pid;
        h.probing = a.holder.probing();
        h.box_mac = a.holder.box_mac;
        h.box_id = a.holder.box_id;
        // Without a known pid the detail stays empty, and the exception text then carries no
        // parentheses.
        if (h.pid > 0) h.detail = "pid " + std::to_string(h.pid);
        throw PortBusyException(std::move(h));
    }
    return std::move(a.claim);
}

bool parse_tunnel_refusal(const uint8_t* data, size_t size, std::string* holder) {
    if (size < kRefusalStartLen || std::memcmp(data, kRefusalStart, kRefusalStartLen) != 0) return false;
    const size_t limit = size < kTunnelRefusalMax ? size : kTunnelRefusalMax;
    size_t end = 0;
    // The offset found is the JSON length: {"refused":"busy"} puts the terminator at 18. Data
    // starting with a brace cannot match at 0, so 0 means that no complete message was found.
    for (size_t i = 0; i + sizeof kTerminator <= limit; ++i) {
        if (std::memcmp(data + i, kTerminator, sizeof kTerminator) == 0) {
            end = i;
            break;
        }
    }
    if (end == 0) return false;
    cJSON* doc = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), end);
    if (doc == nullptr) return false;
    const cJSON* refused = cJSON_GetObjectItemCaseSensitive(doc, "refused");
    const cJSON* who = cJSON_GetObjectItemCaseSensitive(doc, "holder");
    const bool ok = cJSON_IsString(refused);
    holder->clear();
    // Spaces are dropped as well, so "lab pc" becomes "labpc".
    if (ok && cJSON_IsString(who) && who->valuestring != nullptr) {
        // Another program's text on its way into log lines: printable only.
        for (const char* p = who->valuestring; *p != '\0' && holder->size() < 64; ++p)
            if (*p > ' ' && *p < 127) *holder += *p;
    }
    cJSON_Delete(doc);
    return ok;
}
