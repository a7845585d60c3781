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

}  // namespace kro_sim
