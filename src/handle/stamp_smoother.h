// Places capture packets on the application clock. A packet that arrives
// within 8 ms of the expected interval keeps its arrival time (stamps never
// go back); a packet off the interval is placed a whole number of packet
// intervals after the previous one, counted from the packet numbers when they
// are plausible, otherwise from the elapsed time. No placed stamp runs more
// than one interval ahead of the latest arrival: a packet cannot have been
// sampled after it arrived, and a time line ahead of the arrivals would hold
// every later on-time stamp still until real time caught up (seconds of
// blocks on one stamp after a late first packet or a stall of over 2 s).
#pragma once
#include <cstdint>

class StampSmoother {
public:
    // Packet interval in ms from one packet's own shape; 0 when the packet
    // gives no usable rate.
    static int64_t packet_interval_ms(uint16_t eeg_sample_len, uint16_t eeg_sample_rate);

    // Starts over at the first packet of an acquisition.
    void seed(int64_t stamp, int64_t pkg_id);

    // Smoothed stamp for a packet that arrived at raw_stamp. interval_ms is
    // the expected packet interval; when it is 0 or less the arrival time is
    // used, never earlier than the previous stamp.
    int64_t next(int64_t raw_stamp, int64_t pkg_id, int64_t interval_ms);

    // How far the application clock may jump back between two packets before
    // the smoothing starts over from the new clock reading instead of holding
    // the stamps still until the clock has caught up again.
    static constexpr int64_t kClockBackJumpMs = 2000;

    // A packet numbered at most this many below the last one, on the same
    // link, is a late copy of a packet already counted (overtaken on the
    // way): its slot was reported lost (or it was delivered) when the newer
    // packet came. A larger step back is the box numbering a new stream.
    static constexpr int64_t kLateWindow = 50;
    bool late(int64_t pkg_id) const {
        const int64_t back = id_step(pkg_id, last_pkg_id);
        return back >= 1 && back <= kLateWindow;
    }
    int64_t last_id() const { return last_pkg_id; }
    static constexpr int64_t kOnTimeToleranceMs = 8;

    // Packet numbers come from the wire and may be anything: their difference
    // wraps instead of overflowing.
    static int64_t id_step(int64_t from, int64_t to) {
        return static_cast<int64_t>(static_cast<uint64_t>(to) - static_cast<uint64_t>(from));
    }

private:
    int64_t last_recv_ms = 0;
    int64_t last_steady_ms = 0;
    int64_t last_pkg_id = 0;
};
