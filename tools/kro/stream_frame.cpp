/*
 * Describes the EEG, accelerometer and marker streams of a head and converts single blocks into
 * chunks of physical values with a time stamp per sample. The functions keep no state between
 * calls. A block should pass block_fits() before it goes to eeg_chunk() or acc_chunk(), which
 * index its values without checking sizes. Lost data goes out as NaN, so the sample count stays
 * whole and a gap cannot be taken for a measured zero.
 */
#include "stream_frame.h"

#include <cmath>
#include <limits>

namespace kro_cli {

namespace {

std::string base_id(const StreamIdentity& id) {
    // Box and head together: another head on the same box is another source.
    return "kro-" + id.box_mac + "-" + (id.head_mac.empty() ? std::string("nohead") : id.head_mac);
}

// The unit names readers of the streams expect for EEG.
std::string unit_name(const std::string& unit) {
    // Units not listed here pass through unchanged.
    if (unit == "uV" || unit == "\xC2\xB5V") return "microvolts";
    if (unit == "mV") return "millivolts";
    return unit;
}

// Values are interleaved by sample: channel c of sample s sits at s * channels + c. With missing
// set, raw is not read and may be null.
void fill_chunk(const int32_t* raw, int n, int channels, bool missing, const SignalInfo* signals, double rate,
                int64_t time_stamp_ms, SampleChunk* out) {
    out->channels = channels;
    out->values.resize(static_cast<size_t>(n) * static_cast<size_t>(channels));
    out->stamps.resize(static_cast<size_t>(n));
    const double first = static_cast<double>(time_stamp_ms) / 1000.0;
    for (int s = 0; s < n; ++s) {
        // Stamps are in seconds: a block stamped 10000 ms at 250 Hz gives 10.000, 10.004, 10.008
        // and so on.
        out->stamps[static_cast<size_t>(s)] = first + s / rate;
        for (int c = 0; c < channels; ++c) {
            const size_t k = static_cast<size_t>(s) * static_cast<size_t>(channels) + static_cast<size_t>(c);
            out->values[k] = missing ? std::numeric_limits<float>::quiet_NaN()
                                     : static_cast<float>(signals[c].physical(raw[k]));
        }
    }
}

}  // namespace

OutletLayout eeg_outlet_spec(const StreamIdentity& id, const RecordingLayout& layout) {
    OutletLayout s;
    s.name = "kro EEG " + id.box_mac;
    s.type = "EEG";
    // The suffix keeps the streams of one head apart, since they share the same base id.
    s.source_id = base_id(id) + "-eeg";
    s.rate = layout.eeg_rate;
    for (int c = 0; c < layout.eeg_channels; ++c) {
        const SignalInfo& sig = layout.signals[static_cast<size_t>(c)];
        s.channels.push_back({"EEG" + std::to_string(c + 1), unit_name(sig.unit), "EEG"});
    }
    return s;
}

OutletLayout acc_outlet_spec(const StreamIdentity& id, const RecordingLayout& layout) {
    OutletLayout s;
    s.name = "kro Accelerometer " + id.box_mac;
    s.type = "Accelerometer";
    s.source_id = base_id(id) + "-acc";
    s.rate = layout.acc_rate;
    static const char* const kAxes[] = {"X", "Y", "Z"};
    for (int c = 0; c < layout.acc_channels; ++c) {
        // Accelerometer signals follow the EEG ones in the layout, hence the offset.
        const SignalInfo& sig = layout.signals[static_cast<size_t>(layout.eeg_channels + c)];
        const std::string axis = c < 3 ? kAxes[c] : std::to_string(c + 1);
        s.channels.push_back({"ACC_" + axis, sig.unit, "ACC"});
    }
    return s;
}

OutletLayout marker_outlet_spec(const StreamIdentity& id) {
    OutletLayout s;
    s.name = "kro Markers " + id.box_mac;
    s.type = "Markers";
    s.source_id = base_id(id) + "-markers";
    s.rate = 0;
    s.strings = true;
    s.channels.push_back({"Marker", "", "Marker"});
    return s;
}

// Type 2 with value 17 becomes "trigger 2/17".
std::string trigger_marker(int32_t type, uint32_t value) {
    return "trigger " + std::to_string(type) + "/" + std::to_string(value);
}

std::string loss_marker(int64_t packets) { return "lost " + std::to_string(packets) + " packets"; }

bool block_fits(const DataBlock& b, const RecordingLayout& layout) {
    // A fill block's values are never read: its counts are enough.
    const auto whole = [&b](const std::vector<int32_t>& v, int ch, int n) {
        return b.filled || v.size() == static_cast<size_t>(ch) * static_cast<size_t>(n);
    };
    // The order matters: a count that is zero, negative or too large is refused before whole()
    // casts it to an unsigned size.
    if (b.eeg_ch != layout.eeg_channels || b.eeg_n <= 0 || b.eeg_n > kMaxBlockSamples ||
        !whole(b.eeg, b.eeg_ch, b.eeg_n))
        return false;
    // A block without accelerometer samples still fits; acc_chunk() turns it into an empty chunk.
    if (layout.acc_channels == 0 || b.acc_n == 0) return true;
    return b.acc_ch == layout.acc_channels && b.acc_n > 0 && b.acc_n <= kMaxBlockSamples &&
           whole(b.acc, b.acc_ch, b.acc_n);
}

// The channel count comes from the layout, so it must match the block's own.
void eeg_chunk(const DataBlock& b, const RecordingLayout& layout, SampleChunk* out) {
    fill_chunk(b.eeg.data(), b.eeg_n, layout.eeg_channels, b.filled, layout.signals.data(), layout.eeg_rate,
               b.time_stamp, out);
}

void acc_chunk(const DataBlock& b, const RecordingLayout& layout, SampleChunk* out) {
    // Resetting the chunk removes samples of an earlier block when the caller reuses it, while the
    // channel count stays valid.
    if (layout.acc_channels == 0 || b.acc_n == 0) {
        *out = SampleChunk{};
        out->channels = layout.acc_channels;
        return;
    }
    fill_chunk(b.acc.data(), b.acc_n, layout.acc_channels, b.filled,
               layout.signals.data() + layout.eeg_channels, layout.acc_rate, b.time_stamp, out);
}

}  // namespace kro_cli
