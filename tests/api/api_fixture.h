// Fixture of the exported-interface tests: simulated boxes in the local port
// listing, and the shared recorder for the C callbacks. The tests themselves
// call only kro_ functions.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KroSDK.h"
#include "box_sim.h"
#include "callback_recorder.h"
#include "sim_ports.h"

namespace api_test {

// Local boxes as the application sees them (no hub listener involved).
inline std::vector<KroDevice> enum_local() {
    KroName sel{};
    std::strcpy(sel.str, "pc_usb_default");
    std::vector<KroDevice> out;
    for (const KroDevice* d = kro_sdk_enum_in_hub(sel); d != nullptr && d->mac != 0; ++d) out.push_back(*d);
    return out;
}

// The shared recorder of the callbacks, under the names these tests use.
using Seen = kro_test::CallbackRecorder;
using kro_test::Block;
using kro_test::on_box_conn;
using kro_test::on_box_disconn;
using kro_test::on_data;
using kro_test::on_head_conn;
using kro_test::on_head_disconn;
using kro_test::on_print;
using kro_test::on_rec_start;
using kro_test::on_rec_stop;
using kro_test::PrintCapture;

}  // namespace api_test
