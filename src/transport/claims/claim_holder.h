// What a claim file says about the program that holds it: its process id,
// what it holds the box for, and the box when it knows it. Written as a few
// "key value" lines, so that a person who looks into the folder can read it.
#pragma once
#include <string>

// A handle holds the box for the whole of its life; a discovery probe holds
// it for a few tenths of a second, and whoever waits for it gets it next.
constexpr const char* kClaimForHandle = "handle";
constexpr const char* kClaimForProbe = "probe";

struct ClaimHolder {
    long long pid = 0;                   // 0: not known
    std::string purpose = kClaimForProbe;
    std::string box_mac;                 // the box's MAC text; empty when not known
    std::string box_id;                  // the box's identifier; empty when not known
    std::string port;                    // the port name the holder uses

    // Anything but a handle's claim counts as a probe's: a text not written
    // yet (the holder took the file a moment ago) is waited for like one.
    bool probing() const { return purpose != kClaimForHandle; }

    std::string text() const;
    // Unknown keys and malformed lines are ignored; values keep only
    // printable characters and are cut to a sane length, since the text is
    // another program's and ends up in log lines.
    static ClaimHolder parse(const std::string& text);
};
