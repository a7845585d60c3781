// Ready-made box configurations with distinct identities, for tests and the
// kro-sim command that start several boxes at once.
#pragma once
#include <string>

#include "box_logic.h"

namespace kro_sim {

// Box `index` (0..255) with a head of `head_type`:
//   boxMac  "A1B2C3D4E5" + index as two hex digits
//   boxId   "04" + the last 10 characters of boxMac (the library registers "21...")
//   boxName "box-sim" + index
//   headMac "00" + type's low byte in hex + "0A0B0C" + index in hex (the type
//           sits in characters 2 and 3, as on real heads); empty for type 0
BoxConfig sim_box_config(int index, int head_type);

// Head MAC text of that preset.
std::string sim_head_mac(int index, int head_type);

// Where in the packet period a bench's boxes stream, whatever moment each
// start command came (BoxConfig::stream_phase_ms): spread puts box i of N at
// i / N of the period, as independent boxes fall; same puts every box at 0 ms
// of it, so that all packets of a period arrive together; start leaves each
// box where its start command put it. Two clients compared on boxes of their
// own meet the same arrival pattern only with a fixed place: the library
// starts its boxes one by one, a bare reader all at once.
enum class StreamPhase { spread, same, start };
const char* stream_phase_name(StreamPhase p);
bool stream_phase_parse(const std::string& s, StreamPhase* out);
// BoxConfig::stream_phase_ms of box `box` of `boxes` with a head of
// `head_type` in that layout (-1 for start).
int stream_phase_ms(StreamPhase p, int box, int boxes, int head_type);

}  // namespace kro_sim
