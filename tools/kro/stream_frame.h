// What one box publishes on the Lab Streaming Layer, without liblsl itself:
// the three streams' identities and channel descriptions, the marker texts,
// and the conversion of a data block into physical float samples with one
// time stamp each.
//
// Time: the tool gives the library the LSL clock as its application clock
// (milliseconds), so a block's time stamp, the time of its first sample, is
// already on the LSL clock; sample i of a block is stamped
// time_stamp / 1000 + i / rate seconds. Fill blocks standing in for lost
// packets carry NaN: missing, not zero.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "record_events.h"
#include "recording_layout.h"

namespace kro_cli {

// Who sends: the box and the head bound to it.
struct StreamIdentity {
    std::string box_mac, box_id, box_name, hub_name;
    int slot = 0;
    std::string head_mac, head_id, head_name;
};

struct ChannelDesc {
    std::string label, unit, type;
};

// One outlet: name, content type, source id (stable across restarts of the
// tool and of the box, so that inlets and recorders recover), rate (0 for
// irregular) and channels; markers have one string channel.
struct OutletLayout {
    std::string name, type, source_id;
    double rate = 0;
    bool strings = false;
    std::vector<ChannelDesc> channels;
};

OutletLayout eeg_outlet_spec(const StreamIdentity& id, const RecordingLayout& layout);
// Only for heads with an accelerometer (layout.acc_channels > 0).
OutletLayout acc_outlet_spec(const StreamIdentity& id, const RecordingLayout& layout);
OutletLayout marker_outlet_spec(const StreamIdentity& id);

std::string trigger_marker(int32_t type, uint32_t value);  // "trigger TYPE/VALUE"
std::string loss_marker(int64_t packets);                  // "lost N packets"

// Samples of one signal group, sample-major, and a time stamp per sample.
struct SampleChunk {
    int channels = 0;
    std::vector<float> values;
    std::vector<double> stamps;  // LSL clock, seconds
    size_t samples() const { return stamps.size(); }
};

// EEG (or accelerometer) part of a block whose shape matches the layout, in
// the layout's physical units.
void eeg_chunk(const DataBlock& b, const RecordingLayout& layout, SampleChunk* out);
void acc_chunk(const DataBlock& b, const RecordingLayout& layout, SampleChunk* out);

// Samples per channel in one block beyond which a block is not believed.
constexpr int kMaxBlockSamples = 4096;

// True when the block has the layout's channel counts and whole arrays.
bool block_fits(const DataBlock& b, const RecordingLayout& layout);

}  // namespace kro_cli
