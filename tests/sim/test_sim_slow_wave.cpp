// The slow-wave signal of a simulated type-101 head, as the library's
// slow-wave detector sees it: realistic amplitudes in the head's units, a
// detector that fires on channel 1 while the head lies still, and the
// accelerometer gate that holds it back while the head moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "head_shape.h"
#include "sim_packet.h"
#include "sim_signal.h"
#include "sws_detector.h"

using kro_sim::AccMotion;
using kro_sim::HeadShape;
using kro_sim::SignalKind;
using kro_sim::SignalSpec;

namespace {

SignalSpec slow_waves(AccMotion motion) {
    SignalSpec s;
    s.kind = SignalKind::slow_waves;
    s.acc_motion = motion;
    return s;
}

struct DetectorRun {
    int stimulations = 0;
    double first_s = -1;  // signal time of the first stimulation
};

// Feeds `seconds` of the head's packets, data area as it is on the wire,
// to a detector with the handle's defaults; the detector's clock is the
// signal's own time, so the run does not depend on the machine's speed.
DetectorRun run_detector(const SignalSpec& desc, int channel, double seconds) {
    struct Ctx {
        uint32_t now_ms = 0;
        DetectorRun run;
    } ctx;
    const HeadShape shape = kro_sim::head_shape_for(101);
    const AudioStiParam param = audio_sti_param_init();
    const AccWinParam acc = accwin_param_init();
    SwsDetectorPtr det(sws_detector_creat(&param, &acc));
    EXPECT_TRUE(det);
    if (!det) return {};
    sws_detector_set_clock(det.get(), [](void* c) { return static_cast<Ctx*>(c)->now_ms; }, &ctx);
    sws_detector_reset(det.get());
    sws_detector_setSimulateFun(
        det.get(),
        [](void* c, bool, int) {
            auto* x = static_cast<Ctx*>(c);
            if (x->run.stimulations++ == 0) x->run.first_s = x->now_ms / 1000.0;
        },
        &ctx);
    sws_detector_start(det.get(), c_str_view_null(), 0);
    const int ms = shape.ms_per_pkg();
    const int64_t packets = static_cast<int64_t>(seconds * 1000 / ms);
    for (int64_t id = 0; id < packets; ++id) {
        const std::vector<uint8_t> p = kro_sim::sim_capture_payload(desc, shape, id, id * ms);
        const size_t off = kro_sim::sim_capture_data_offset();
        EXPECT_TRUE(sws_detector_feed_packet(det.get(), p.data() + off, p.size() - off, shape.eeg_channels, channel,
                                             shape.eeg_per_pkg, shape.acc_channels, shape.acc_per_pkg));
        ctx.now_ms += static_cast<uint32_t>(ms);
    }
    return ctx.run;
}

}  // namespace

TEST(SimSlowWaves, AmplitudesAreRealisticInEachHeadsUnits) {
    // Two heads with different EEG ranges carry the same microvolts.
    for (int type : {101, 44}) {
        SCOPED_TRACE(type);
        const HeadShape shape = kro_sim::head_shape_for(type);
        const double uv_per_count = (type == 101 ? 13021.0 : 10417.0) / 32767.0;
        const SignalSpec desc = slow_waves(AccMotion::still);
        int lo1 = 0, hi1 = 0, lo0 = 0, hi0 = 0;
        // Two seconds cover more than one slow period.
        for (int64_t id = 0; id * shape.eeg_per_pkg < 1000; ++id) {
            for (int i = 0; i < shape.eeg_per_pkg; ++i) {
                const int v1 = kro_sim::sim_eeg_delivered(kro_sim::sim_eeg_value(desc, shape, id, i, 1));
                const int v0 = kro_sim::sim_eeg_delivered(kro_sim::sim_eeg_value(desc, shape, id, i, 0));
                lo1 = std::min(lo1, v1), hi1 = std::max(hi1, v1);
                lo0 = std::min(lo0, v0), hi0 = std::max(hi0, v0);
            }
        }
        EXPECT_NEAR((hi1 - lo1) * uv_per_count, desc.slow_uv_pp, 2.0);
        EXPECT_NEAR((hi0 - lo0) * uv_per_count, 20.0, 2.0);
    }

    // The accelerometer shows about 1 g (2048 counts): steady when still,
    // changing in size and direction when moving.
    const HeadShape shape = kro_sim::head_shape_for(101);
    for (AccMotion m : {AccMotion::still, AccMotion::moving}) {
        const SignalSpec desc = slow_waves(m);
        double lo = 1e9, hi = 0;
        for (int64_t id = 0; id < 50; ++id) {
            for (int i = 0; i < shape.acc_per_pkg; ++i) {
                double sq = 0;
                for (int c = 0; c < 3; ++c) {
                    const double v = kro_sim::sim_acc_delivered(kro_sim::sim_acc_value(desc, shape, id, i, c));
                    sq += v * v;
                }
                lo = std::min(lo, std::sqrt(sq)), hi = std::max(hi, std::sqrt(sq));
            }
        }
        if (m == AccMotion::still) {
            EXPECT_GT(lo, 2048 * 0.98);
            EXPECT_LT(hi, 2048 * 1.02);
        } else {
            EXPECT_GT(hi - lo, 400.0);
        }
    }
}

TEST(SimSlowWaves, DetectorFiresOnChannelOneOnlyWhileTheHeadIsStill) {
    struct Case {
        AccMotion motion;
        int channel;
        bool fires;
    };
    const Case cases[] = {
        {AccMotion::still, 1, true},
        {AccMotion::moving, 1, false},  // the accelerometer gate holds it back
        {AccMotion::still, 0, false},   // no slow waves on channel 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.motion == AccMotion::still ? "still" : "moving") + " channel " +
                     std::to_string(c.channel));
        const DetectorRun r = run_detector(slow_waves(c.motion), c.channel, 120.0);
        if (!c.fires) {
            EXPECT_EQ(r.stimulations, 0);
            continue;
        }
        // The gate opens after 60 s of stillness (121 half-second windows);
        // the detector then takes one of the next few waves and goes on.
        EXPECT_GE(r.first_s, 60.5);
        EXPECT_LT(r.first_s, 66.0);
        EXPECT_GT(r.stimulations, 1);
    }
}
