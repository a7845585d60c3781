/*
 * Gathers separate library getters into plain structs, and turns two things that arrive over time,
 * the box state and a head coming up, into simple return values. The box state has no getter call
 * here: it passes from a callback through one process-wide variable, which describe_handle() also
 * depends on. Channel parameters are copied unchecked, so they are best read after the head has
 * reported its EEG channels.
 */
#include "handle_info.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "box_finder.h"

namespace kro_cli {

namespace {

// -1 means no callback has run yet. The callbacks ignore their handle, so queries must not
// overlap, even for different boxes.
std::atomic<int> g_box_state{-1};
void on_box_up(KroHandle*) { g_box_state = 1; }
void on_box_down(KroHandle*) { g_box_state = 0; }

std::string text_or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

bool query_box_connected(KroHandle* h) {
    g_box_state = -1;
    // The answer has to arrive before the next line unregisters the callbacks. If none arrives,
    // the state stays -1 and the box counts as not connected.
    kro_sdk_register_box_conn_notify(h, &on_box_up, &on_box_down);
    kro_sdk_register_box_conn_notify(h, nullptr, nullptr);
    return g_box_state.load() == 1;
}

HandleDescription describe_handle(KroHandle* h) {
    HandleDescription d;
    const KroMac box = kro_sdk_get_box_mac(h);
    d.box_mac = mac_str_text(kro_mac_to_str(box));
    d.box_id = mac_str_text(kro_mac_to_ID(box));
    d.box_name = name_text(kro_sdk_get_box_name(h));
    const KroDevice pos = kro_sdk_get_position(h);
    // A zero MAC means the box has no listed position; the hub name then stays empty and the slot
    // 0.
    if (pos.mac != 0) {
        d.hub_name = name_text(pos.hub_name);
        d.slot = pos.slot;
    }
    d.box_connected = query_box_connected(h);
    const KroMac head = kro_sdk_get_recoder_mac(h);
    if (head != 0) {
        d.head_mac = mac_str_text(kro_mac_to_str(head));
        d.head_id = mac_str_text(kro_mac_to_ID(head));
    }
    d.head_name = name_text(kro_sdk_get_recoder_name(h));
    d.head_connected = kro_sdk_get_record_conn_state(h);
    return d;
}

ChannelParams read_channel_params(const KroHandle* h) {
    ChannelParams p;
    p.eeg_channels = kro_sdk_get_recoder_eeg_channel_count(h);
    p.acc_channels = kro_sdk_get_recoder_acc_channel_count(h);
    p.eeg_rate = kro_sdk_get_recoder_eeg_sample_rate(h);
    p.acc_rate = kro_sdk_get_recoder_acc_sample_rate(h);
    p.eeg_pkg_len = kro_sdk_get_recoder_eeg_pkg_len(h);
    p.acc_pkg_len = kro_sdk_get_recoder_acc_pkg_len(h);
    p.eeg_resolution = kro_sdk_get_recoder_eeg_resolution(h);
    p.acc_resolution = kro_sdk_get_recoder_acc_resolution(h);
    p.eeg_phys_min = kro_sdk_get_eeg_phy_min(h);
    p.eeg_phys_max = kro_sdk_get_eeg_phy_max(h);
    p.eeg_dig_min = kro_sdk_get_eeg_digtal_min(h);
    p.eeg_dig_max = kro_sdk_get_eeg_digtal_max(h);
    p.eeg_unit = text_or_empty(kro_sdk_get_eeg_phy_unit(h));
    p.acc_phys_min = kro_sdk_get_acc_phy_min(h);
    p.acc_phys_max = kro_sdk_get_acc_phy_max(h);
    p.acc_dig_min = kro_sdk_get_acc_digtal_min(h);
    p.acc_dig_max = kro_sdk_get_acc_digtal_max(h);
    p.acc_unit = text_or_empty(kro_sdk_get_acc_phy_unit(h));
    return p;
}

bool wait_head_ready(KroHandle* h, int timeout_ms, const std::atomic<bool>* stop) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The state is tested before the deadline, so even a timeout of 0 accepts a head that is
    // already up.
    while (!(kro_sdk_get_record_conn_state(h) && kro_sdk_get_recoder_eeg_channel_count(h) > 0)) {
        if (std::chrono::steady_clock::now() >= end || (stop != nullptr && stop->load())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read afresh, so a head that connected without reporting its channels in time still gives
    // true.
    return kro_sdk_get_record_conn_state(h);
}

}  // namespace kro_cli
