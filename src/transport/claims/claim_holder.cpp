/*
 * Turns a ClaimHolder into the text that HostClaims::claim writes into a file it has taken, and
 * back again when it finds the file held elsewhere. Each line is split at its first space.
 */
#include "claim_holder.h"

#include <cstdlib>
#include <sstream>

namespace {

// Longest value kept from a holder's text (a port name is the longest).
constexpr size_t kClaimValueMax = 120;

// Spaces and line breaks are dropped too, so a value cannot begin a line of its own: "COM 3"
// becomes "COM3".
std::string printable(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (out.size() >= kClaimValueMax) break;
        if (c > ' ' && c < 127) out += c;
    }
    return out;
}

}  // namespace

std::string ClaimHolder::text() const {
    std::ostringstream s;
    s << "pid " << pid << "\n";
    s << "purpose " << purpose << "\n";
    if (!box_mac.empty()) s << "mac " << printable(box_mac) << "\n";
    if (!box_id.empty()) s << "id " << printable(box_id) << "\n";
    if (!port.empty()) s << "port " << printable(port) << "\n";
    return s.str();
}

ClaimHolder ClaimHolder::parse(const std::string& text) {
    ClaimHolder h;
    // Clears the default, so a text without a purpose line gives an empty one, for which probing()
    // is still true.
    h.purpose.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        const std::string key = line.substr(0, sp);
        const std::string value = printable(line.substr(sp + 1));
        if (key == "pid") {
            char* end = nullptr;
            const long long v = std::strtoll(value.c_str(), &end, 10);
            // The whole value must be a positive number: "12x" or "-5" leaves pid unchanged, 0 at
            // the start.
            if (end != value.c_str() && *end == '\0' && v > 0) h.pid = v;
        } else if (key == "purpose") {
            h.purpose = value;
        } else if (key == "mac") {
            h.box_mac = value;
        } else if (key == "id") {
            h.box_id = value;
        } else if (key == "port") {
            h.port = value;
        }
    }
    return h;
}
