// Finding boxes through the library's enumeration: one pass, the hub names
// heard so far, and the search for one box by its MAC or identifier text.
#pragma once
#include <string>
#include <vector>

#include "KroSDK.h"
#include "cli_io.h"

namespace kro_cli {

struct BoxEntry {
    KroDevice dev{};
    std::string mac;  // MAC text the box reported
    std::string id;   // identifier text
    bool local() const;  // on a USB port of this computer
};

// Text of a library MAC or identifier record (17 bytes, maybe unterminated).
std::string mac_str_text(const KroMacStr& s);
std::string name_text(const KroName& n);

// Hub names heard now; the first call starts listening.
std::vector<std::string> heard_hubs();

// One discovery pass: every box (hub empty), or the boxes behind one hub
// ("PCUSB" or "usb": this computer's USB ports).
std::vector<BoxEntry> enumerate_boxes(const std::string& hub = "");

struct FindResult {
    bool found = false;
    BoxEntry box;
    std::vector<BoxEntry> seen;  // what the last pass listed
    bool interrupted = false;
};

// Looks for the box whose MAC or identifier, normalised, equals `key`;
// repeats the pass every half second (hubs announce themselves over time)
// until `wait_s` has passed or Ctrl-C.
FindResult find_box(const std::string& key, double wait_s, const CliIo& io);

struct FindManyResult {
    std::vector<BoxEntry> found;         // in the order of `keys`, or as listed
    std::vector<std::string> missing;    // keys not found
    std::vector<BoxEntry> seen;          // what the last pass listed
    bool interrupted = false;
};

// The boxes whose normalised MAC or identifier is one of `keys` (all of them
// when `keys` is empty), behind `hub` only when it is not empty. Repeats the
// pass every half second; returns once every key is found, or when wait_s
// has passed (with no keys it always listens that long: hubs announce
// themselves over time), or on Ctrl-C.
FindManyResult find_boxes(const std::vector<std::string>& keys, const std::string& hub, double wait_s,
                          const CliIo& io);

}  // namespace kro_cli
