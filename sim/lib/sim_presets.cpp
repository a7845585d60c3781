#include "sim_presets.h"

#include <cstdio>

#include "head_shape.h"

namespace kro_sim {

namespace {
std::string hex2(int v) {
    // Room for two digits and the terminator; the mask makes 256 print as 00.
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}
}  // namespace

std::string sim_head_mac(int index, int head_type) {
    if (head_type == 0) return "";
    return "00" + hex2(head_type) + "0A0B0C" + hex2(index);
}

BoxConfig sim_box_config(int index, int head_type) {
    BoxConfig c;
    c.box_mac = "A1B2C3D4E5" + hex2(index);
    // Index 10 gives box_mac A1B2C3D4E50A and box_id 04B2C3D4E50A.
    c.box_id = "04" + c.box_mac.substr(2);
    c.box_name = "box-sim" + std::to_string(index);
    c.head_type = head_type;
    c.head_mac = sim_head_mac(index, head_type);
    c.head_connected = head_type != 0;
    return c;
}

const char* stream_phase_name(StreamPhase p) {
    switch (p) {
        case StreamPhase::spread: return "spread";
        case StreamPhase::same: return "same";
        case StreamPhase::start: return "start";
    }
    return "?";
}

bool stream_phase_parse(const std::string& s, StreamPhase* out) {
    for (StreamPhase p : {StreamPhase::spread, StreamPhase::same, StreamPhase::start}) {
        if (s == stream_phase_name(p)) {
            *out = p;
            return true;
        }
    }
    return false;
}

int stream_phase_ms(StreamPhase p, int box, int boxes, int head_type) {
    switch (p) {
        case StreamPhase::spread: return boxes > 0 ? box * head_shape_for(head_type).ms_per_pkg() / boxes : 0;
        case StreamPhase::same: return 0;
        case StreamPhase::start: break;
    }
    return -1;
}

}  // namespace kro_sim
