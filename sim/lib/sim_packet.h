// The capture packet a simulated head sends, as bytes: the payload of an
// acquisition frame (37-byte packet header, EEG block, accelerometer block)
// filled from the test signal. The box streams exactly these payloads, and
// tests can feed them to consumers of the data area without a transport.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "head_shape.h"
#include "sim_signal.h"

namespace kro_sim {

// Payload of packet `pkg_id` stamped `device_ms` on the device clock.
std::vector<uint8_t> sim_capture_payload(const SignalSpec& desc, const HeadShape& shape, int64_t pkg_id,
                                         int64_t device_ms);

// Offset of the sample blocks (EEG first) inside that payload.
size_t sim_capture_data_offset();

// The packet id of a whole capture frame as the box sends it ("+Notify:"
// onwards). False for other frames and for frames too short to carry one.
bool sim_frame_capture_id(const std::string& frame, int64_t* pkg_id);

}  // namespace kro_sim
