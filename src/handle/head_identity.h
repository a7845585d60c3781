// How the handle turns the head MAC text a box reports into the head's MAC
// (head encoding), display name and identifier.
#pragma once
#include <cstdint>
#include <string>

#include "KroSDK.h"

// The MAC of a 12-digit (or 17-character colon) text; 0 for anything else,
// an empty text included.
KroMac head_mac_from_text(const std::string& text);

// Display name for the head type and MAC text; empty when the text is not a
// MAC, so that a malformed text never produces a half-made name.
KroName head_name_for(int32_t head_type, const std::string& mac_text);

// Identifier text; empty when the text is not a MAC.
std::string head_id_for(const std::string& mac_text);
