// What an open handle tells about its box and head, read through the
// exported getters.
#pragma once
#include <atomic>
#include <string>

#include "KroSDK.h"
#include "recording_layout.h"

namespace kro_cli {

struct HandleDescription {
    std::string box_mac, box_id, box_name;
    std::string hub_name;  // where the box hangs; empty when no longer listed
    int slot = 0;
    bool box_connected = false;
    std::string head_mac, head_id, head_name;  // empty when no head is known
    bool head_connected = false;
};

HandleDescription describe_handle(KroHandle* h);
ChannelParams read_channel_params(const KroHandle* h);

// The box-connection state, read through the notification the library gives
// at registration; leaves no notification registered.
bool query_box_connected(KroHandle* h);

// Polls until the head is connected and its type known (EEG channels
// reported) or timeout_ms passed; returns the final connection state.
bool wait_head_ready(KroHandle* h, int timeout_ms, const std::atomic<bool>* stop);

}  // namespace kro_cli
