// kro info: what the box and its head report, and every channel parameter.
#include "box_open.h"
#include "commands.h"
#include "handle_info.h"

namespace kro_cli {

namespace {

const char* yes_no(bool b) { return b ? "yes" : "no"; }
// The returned pointer may refer to the buffer of s, so s must outlive its use. The callers pass
// members of d, which lives until cmd_info returns.
const char* or_dash(const std::string& s) { return s.empty() ? "-" : s.c_str(); }

}  // namespace

int cmd_info(const CliOptions& o, const CliIo& io) {
    const OpenedBox opened = open_box(o, io);
    // open_box has already printed the reason, so only the exit code is passed on.
    if (opened.handle == nullptr) return opened.exit_code;
    // From here the guard disconnects the box on return; h is a plain copy that must not be
    // disconnected separately.
    HandleGuard guard(opened.handle);
    KroHandle* h = opened.handle;

    // The result is ignored on purpose of the command: without a head the report is still printed
    // and the exit code is still 0. Both reads follow the wait, so a head that comes up during it
    // is included.
    wait_head_ready(h, 2000, io.stop);
    const HandleDescription d = describe_handle(h);
    const ChannelParams p = read_channel_params(h);
    FILE* f = io.out;

    std::fprintf(f, "Box\n");
    std::fprintf(f, "  MAC              %s\n", or_dash(d.box_mac));
    std::fprintf(f, "  ID               %s\n", or_dash(d.box_id));
    std::fprintf(f, "  Name             %s\n", or_dash(d.box_name));
    // The slot is shown only together with a hub name.
    if (d.hub_name.empty()) std::fprintf(f, "  Position         -\n");
    else std::fprintf(f, "  Position         %s, slot %d\n", d.hub_name.c_str(), d.slot);
    std::fprintf(f, "  Connected        %s\n", yes_no(d.box_connected));
    std::fprintf(f, "Head\n");
    std::fprintf(f, "  MAC              %s\n", or_dash(d.head_mac));
    std::fprintf(f, "  ID               %s\n", or_dash(d.head_id));
    std::fprintf(f, "  Name             %s\n", or_dash(d.head_name));
    std::fprintf(f, "  Connected        %s\n", yes_no(d.head_connected));
    std::fprintf(f, "EEG\n");
    std::fprintf(f, "  Channels         %d\n", p.eeg_channels);
    // %g drops trailing zeros, so a rate of 250.0 prints as "250".
    std::fprintf(f, "  Sample rate      %g Hz\n", p.eeg_rate);
    std::fprintf(f, "  Samples/packet   %d\n", p.eeg_pkg_len);
    std::fprintf(f, "  Resolution       %d bit\n", p.eeg_resolution);
    std::fprintf(f, "  Physical range   %g .. %g %s\n", p.eeg_phys_min, p.eeg_phys_max, p.eeg_unit.c_str());
    std::fprintf(f, "  Digital range    %d .. %d\n", p.eeg_dig_min, p.eeg_dig_max);
    std::fprintf(f, "Accelerometer\n");
    std::fprintf(f, "  Channels         %d\n", p.acc_channels);
    std::fprintf(f, "  Sample rate      %g Hz\n", p.acc_rate);
    std::fprintf(f, "  Samples/packet   %d\n", p.acc_pkg_len);
    std::fprintf(f, "  Resolution       %d bit\n", p.acc_resolution);
    std::fprintf(f, "  Physical range   %g .. %g %s\n", p.acc_phys_min, p.acc_phys_max, p.acc_unit.c_str());
    std::fprintf(f, "  Digital range    %d .. %d\n", p.acc_dig_min, p.acc_dig_max);
    std::fflush(f);
    return kExitOk;
}

}  // namespace kro_cli
