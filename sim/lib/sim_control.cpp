/*
 * Parses one text command, checks its arguments and applies it to a box or, for connection and
 * plugging faults, to the hub. Arguments are checked before anything is called, so a refused line
 * changes nothing. One index serves both boxes and hub devices, so with a hub the boxes must be
 * its devices in the same order.
 */
#include "sim_control.h"

#include <sstream>

#include "hub_sim.h"
#include "wq_time.h"

namespace kro_sim {

namespace {

// Reads a signed number so that -1 is refused instead of wrapping to a huge index. With two boxes,
// 0 and 1 pass and 2 fails; on failure out is left alone.
bool read_index(std::istringstream& in, size_t count, size_t* out) {
    long long i = -1;
    if (!(in >> i) || i < 0 || static_cast<unsigned long long>(i) >= count) return false;
    *out = static_cast<size_t>(i);
    return true;
}

// Trailing spaces are fine, but any further word counts as surplus, so "gap 0 3 x" is refused. The
// check consumes that word.
bool at_end(std::istringstream& in) {
    std::string rest;
    return !(in >> rest);
}

}  // namespace

std::string run_control_line(const std::string& line, const std::vector<BoxLogic*>& boxes, HubSim* hub) {
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd)) return "error empty line";
    size_t i = 0;
    // The index is checked before the command name, so an unknown command with a bad index reports
    // the box.
    if (!read_index(in, boxes.size(), &i)) return "error no such box in: " + line;
    BoxLogic& box = *boxes[i];
    if (cmd == "gap") {
        int n = 0;
        if (!(in >> n) || n < 1 || n > 100000 || !at_end(in)) return "error usage: gap I N";
        box.drop_next_packets(n);
    } else if (cmd == "dup") {
        int n = 0;
        if (!(in >> n) || n < 1 || n > 100000 || !at_end(in)) return "error usage: dup I N";
        box.duplicate_next_packets(n);
    } else if (cmd == "trigger") {
        // Read as int because extracting into a uint8_t would take a single character: "5" would
        // become 53.
        int type = -1, value = -1;
        const char* usage = "error usage: trigger I TYPE VALUE (0..255) [sample N | at DEVICE_MS]";
        if (!(in >> type >> value) || type < 0 || type > 255 || value < 0 || value > 255) return usage;
        std::string when;
        long long arg = 0;
        const auto t = static_cast<uint8_t>(type);
        const auto v = static_cast<uint8_t>(value);
        // No further word means the trigger goes out now; otherwise the word must be followed by
        // exactly one number of 0 or more.
        if (!(in >> when)) {
            box.send_trigger(t, v);
        } else if ((when == "sample" || when == "at") && (in >> arg) && at_end(in) && arg >= 0) {
            if (when == "sample") box.trigger_at_sample(arg, t, v);
            else box.trigger_at_device_ms(arg, t, v);
        } else {
            return usage;
        }
    } else if (cmd == "clock") {
        if (!at_end(in)) return "error usage: clock I";
        // Returns here because this reply carries values after the echoed line.
        return "ok " + line + " " + std::to_string(box.device_now_ms(get_cur_time_ms())) + " " +
               std::to_string(box.sample_device_ms(0));
    } else if (cmd == "head") {
        std::string state;
        if (!(in >> state) || (state != "on" && state != "off") || !at_end(in)) return "error usage: head I on|off";
        box.set_head_connected(state == "on");
    } else if (cmd == "silent" || cmd == "resume") {
        if (!at_end(in)) return "error usage: " + cmd + " I";
        if (cmd == "silent") box.go_silent();
        else box.resume();
    } else if (cmd == "drop-conn" || cmd == "unplug" || cmd == "plug") {
        if (hub == nullptr) return "error " + cmd + " needs --hub";
        if (!at_end(in)) return "error usage: " + cmd + " I";
        if (cmd == "drop-conn") hub->drop_device_connection(i);
        else if (cmd == "unplug") hub->unplug_device(i);
        else hub->plug_device(i);
    } else {
        return "error unknown command: " + cmd;
    }
    return "ok " + line;
}

}  // namespace kro_sim
