// Faults that a test harness in another process asks kro-sim for, one text
// line each (on the simulator's standard input with --control):
//
//   gap I N              box I leaves out its next N packets (ids advance)
//   dup I N              box I sends each of its next N packets twice
//   trigger I TYPE VAL   box I sends a trigger event now
//   trigger I TYPE VAL sample N   ... at EEG sample N of the running acquisition
//   trigger I TYPE VAL at MS      ... at device time MS (sent once the box's
//                        clock has reached it, at once when it has)
//   clock I              replies "ok clock I DEVICE_MS SAMPLE0_MS": the box's
//                        clock now and the device time of sample 0 of its
//                        running (or last) acquisition
//   head I on|off        box I's head connects or disconnects (with a notice)
//   silent I | resume I  box I stops answering and streaming, or goes on
//   drop-conn I          the hub closes the PC's connection to box I
//   unplug I | plug I    box I leaves the hub, or comes back as after power-up
//
// Box indexes are those kro-sim prints ("box0 ..."). The hub commands need
// --hub. Each line gets one reply line: "ok <line>" or "error <reason>".
#pragma once
#include <string>
#include <vector>

#include "box_logic.h"

namespace kro_sim {

class HubSim;

// Runs one control line; returns the reply line (without a newline).
std::string run_control_line(const std::string& line, const std::vector<BoxLogic*>& boxes, HubSim* hub);

}  // namespace kro_sim
