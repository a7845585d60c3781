// Claiming a box's endpoint for this process before any byte goes to it, and
// recognising a hub that refuses a tunnel because it serves the box to
// someone else. Both end in PortBusyException, which names the holder as far
// as it is known.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "claim_file.h"
#include "claim_holder.h"

// The claim on `endpoint` for `me`, or null when claims are off here (the
// channel then goes on without one). PortBusyException when another program
// holds it.
std::unique_ptr<ClaimFile> claim_endpoint(const std::string& endpoint, const ClaimHolder& me);

// A hub that serves a box to one tunnel at a time answers a second one with
// one message in its own framing and closes it:
//   {"refused":"busy","holder":"<who has the box>"} CR LF NUL
// The longest such message the channel reads.
constexpr size_t kTunnelRefusalMax = 256;
// How long a freshly opened tunnel is watched for that message: a hub sends
// it the moment it accepts. A box says nothing until it is spoken to.
constexpr uint32_t kTunnelRefusalWaitMs = 100;

// Whether `data` starts with a complete refusal; *holder gets its "holder"
// text (empty when absent). False for anything else, the box's own bytes
// among them.
bool parse_tunnel_refusal(const uint8_t* data, size_t size, std::string* holder);
