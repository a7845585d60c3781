/*
 * Connects the tool to liblsl: it quiets the library's log, reads its clock, publishes samples and
 * markers, and looks up streams by name. An outlet begins as a stream description that is filled
 * with metadata, turned into an outlet and then freed; from there the pushes use the stored handle
 * until the destructor releases it. The log setup has to run first, because other calls can make
 * liblsl read its configuration.
 */
#include "lsl_outlets.h"

#include <lsl_c.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "platform.h"

namespace kro_cli {

namespace {

// Streams looked at when checking names; more are not expected on one
// network and the rest are ignored.
constexpr uint32_t kMaxResolved = 512;

lsl_outlet as_outlet(void* p) { return static_cast<lsl_outlet>(p); }

// Adds the metadata as XML nodes under the description. The nodes belong to info, so nothing is
// freed here; a channel with an empty unit gets no unit element.
void describe(lsl_streaminfo info, const OutletLayout& layout, const StreamIdentity& id) {
    lsl_xml_ptr desc = lsl_get_desc(info);
    lsl_xml_ptr channels = lsl_append_child(desc, "channels");
    for (const ChannelDesc& c : layout.channels) {
        lsl_xml_ptr ch = lsl_append_child(channels, "channel");
        lsl_append_child_value(ch, "label", c.label.c_str());
        if (!c.unit.empty()) lsl_append_child_value(ch, "unit", c.unit.c_str());
        lsl_append_child_value(ch, "type", c.type.c_str());
    }
    lsl_xml_ptr acq = lsl_append_child(desc, "acquisition");
    lsl_append_child_value(acq, "manufacturer", "KroSDK");
    lsl_append_child_value(acq, "software", "kro stream");
    lsl_xml_ptr box = lsl_append_child(desc, "box");
    lsl_append_child_value(box, "mac", id.box_mac.c_str());
    lsl_append_child_value(box, "id", id.box_id.c_str());
    lsl_append_child_value(box, "name", id.box_name.c_str());
    lsl_append_child_value(box, "hub", id.hub_name.c_str());
    lsl_append_child_value(box, "slot", std::to_string(id.slot).c_str());
    lsl_xml_ptr head = lsl_append_child(desc, "head");
    lsl_append_child_value(head, "mac", id.head_mac.c_str());
    lsl_append_child_value(head, "id", id.head_id.c_str());
    lsl_append_child_value(head, "name", id.head_name.c_str());
}

}  // namespace

void quiet_liblsl_log(bool verbose) {
    if (verbose || ::getenv("LSLAPICFG") != nullptr) return;
    const char* home = ::getenv("HOME");
    const std::string user_cfg = std::string(home != nullptr ? home : "") + "/lsl_api/lsl_api.cfg";
    // One readable file in the working directory, the home folder or /etc is enough to leave the
    // user's own settings in force.
    for (const std::string& f : {std::string("lsl_api.cfg"), user_cfg, std::string("/etc/lsl_api/lsl_api.cfg")})
        if (std::ifstream(f).good()) return;
    // liblsl reads its configuration once, at its first use: hand it a
    // file that says only that, then remove it.
    const std::string path = platform::write_temp_file("[log]\nlevel = -2\n");
    if (path.empty()) return;
    platform::set_env("LSLAPICFG", path.c_str());
    (void)lsl_protocol_version();
    // By now liblsl has read the file; the variable must not go on naming a path that is about to
    // be deleted.
    platform::set_env("LSLAPICFG", nullptr);
    platform::remove_file(path);
}

// Rounds to the nearest millisecond: 12.3456 s becomes 12346.
int64_t lsl_clock_ms() { return std::llround(lsl_local_clock() * 1000.0); }
double lsl_clock_s() { return lsl_local_clock(); }

std::unique_ptr<LslOutlet> LslOutlet::create(const OutletLayout& layout, const StreamIdentity& id, std::string* why) {
    const int32_t channels = static_cast<int32_t>(layout.channels.size());
    lsl_streaminfo info = lsl_create_streaminfo(layout.name.c_str(), layout.type.c_str(), channels, layout.rate,
                                                layout.strings ? cft_string : cft_float32, layout.source_id.c_str());
    if (info == nullptr) {
        *why = std::string("liblsl refused the stream description: ") + lsl_last_error();
        return nullptr;
    }
    describe(info, layout, id);
    // Chunk size 0 leaves the chunking to the pushes. The outlet copies info, metadata included,
    // so describe() must come before this call, and info can be freed after it whether or not the
    // outlet opened.
    lsl_outlet out = lsl_create_outlet(info, 0, kMaxBufferedS);
    lsl_destroy_streaminfo(info);
    if (out == nullptr) {
        *why = std::string("liblsl cannot open the outlet: ") + lsl_last_error();
        return nullptr;
    }
    return std::unique_ptr<LslOutlet>(new LslOutlet(layout, out));
}

LslOutlet::~LslOutlet() { lsl_destroy_outlet(as_outlet(m_outlet)); }

void LslOutlet::push(const SampleChunk& chunk) {
    if (chunk.samples() == 0) return;
    // liblsl takes the number of values, not of samples, and one stamp per sample: 10 samples of 8
    // channels are 80 values and 10 stamps. The final 1 sends them on without waiting for more.
    lsl_push_chunk_ftnp(as_outlet(m_outlet), chunk.values.data(), static_cast<unsigned long>(chunk.values.size()),
                        chunk.stamps.data(), 1);
}

void LslOutlet::push_marker(const std::string& text, double stamp_s) {
    const char* sample[1] = {text.c_str()};
    lsl_push_sample_strtp(as_outlet(m_outlet), sample, stamp_s, 1);
}

bool LslOutlet::has_consumers() const { return lsl_have_consumers(as_outlet(m_outlet)) != 0; }

std::vector<ExistingStream> streams_named(const std::vector<std::string>& names, double wait_s) {
    std::vector<ExistingStream> found;
    std::vector<lsl_streaminfo> infos(kMaxResolved);
    const int32_t n = lsl_resolve_all(infos.data(), kMaxResolved, wait_s);
    // A negative n is an error code: the loop is skipped and the list stays empty.
    for (int32_t i = 0; i < n; ++i) {
        const std::string name = lsl_get_name(infos[static_cast<size_t>(i)]);
        if (std::find(names.begin(), names.end(), name) != names.end())
            found.push_back({name, lsl_get_source_id(infos[static_cast<size_t>(i)]),
                             lsl_get_hostname(infos[static_cast<size_t>(i)])});
        // The caller owns each resolved info, matching or not; the strings kept in found are
        // copies made before this.
        lsl_destroy_streaminfo(infos[static_cast<size_t>(i)]);
    }
    return found;
}

}  // namespace kro_cli
