// The liblsl side of `kro stream`: the clock the library is given, one outlet
// built from an OutletLayout, and the look-up of streams that already use a
// name. The only place in the tool that includes liblsl's header.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream_frame.h"

namespace kro_cli {

// The LSL clock (lsl_local_clock) in ms: the application clock given to
// kro_sdk_connect, so that the library's time stamps are on the LSL clock.
int64_t lsl_clock_ms();
double lsl_clock_s();

// liblsl writes informational lines to stderr, where they would mix with
// the tool's messages: unless `verbose`, or the user has an LSL
// configuration file of their own, it keeps only its errors. Call before
// any other use of liblsl.
void quiet_liblsl_log(bool verbose);

class LslOutlet {
public:
    // How far one consumer that stops reading may fall behind before the
    // outlet drops its oldest samples: seconds of a regular stream, time for
    // a recorder to get over a stall of its disk or its machine. For an
    // irregular stream (the markers) liblsl counts this in hundreds of
    // samples: 3000 markers. So what kro holds for a stalled consumer is
    // bounded, whatever the box sends.
    static constexpr int32_t kMaxBufferedS = 30;

    // Null with a reason when liblsl refuses the stream.
    static std::unique_ptr<LslOutlet> create(const OutletLayout& layout, const StreamIdentity& id, std::string* why);
    ~LslOutlet();
    LslOutlet(const LslOutlet&) = delete;
    LslOutlet& operator=(const LslOutlet&) = delete;

    void push(const SampleChunk& chunk);
    void push_marker(const std::string& text, double stamp_s);
    bool has_consumers() const;
    const OutletLayout& layout() const { return m_layout; }

private:
    LslOutlet(OutletLayout layout, void* outlet) : m_layout(std::move(layout)), m_outlet(outlet) {}
    OutletLayout m_layout;
    void* m_outlet;  // lsl_outlet
};

struct ExistingStream {
    std::string name, source_id, hostname;
};

// Streams on the network (any program, any host) that carry one of `names`;
// looks for wait_s seconds.
std::vector<ExistingStream> streams_named(const std::vector<std::string>& names, double wait_s);

}  // namespace kro_cli
