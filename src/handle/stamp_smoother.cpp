#include "stamp_smoother.h"

#include <algorithm>
#include <cstdlib>

int64_t StampSmoother::packet_interval_ms(uint16_t eeg_sample_len, uint16_t eeg_sample_rate) {
    if (eeg_sample_rate == 0) return 0;
    return static_cast<int32_t>(eeg_sample_len) * 1000 / static_cast<int32_t>(eeg_sample_rate);
}

void StampSmoother::seed(int64_t stamp, int64_t pkg_id) {
    last_pkg_id = pkg_id;
    last_steady_ms = stamp;
    last_recv_ms = stamp;
}

int64_t StampSmoother::next(int64_t raw_stamp, int64_t pkg_id, int64_t interval_ms) {
    const int64_t inter = raw_stamp - last_recv_ms;
    if (inter < -kClockBackJumpMs) {
        seed(raw_stamp, pkg_id);
        return raw_stamp;
    }
    int64_t stamp;
    if (interval_ms <= 0) {
        stamp = std::max(raw_stamp, last_steady_ms);
    } else if (std::abs(inter - interval_ms) <= kOnTimeToleranceMs) {
        stamp = std::max(raw_stamp, last_steady_ms);
    } else {
        const int64_t d_id = id_step(last_pkg_id, pkg_id);
        const int64_t d = (inter > 2000 || d_id < 0 || d_id > 50) ? inter / interval_ms : d_id;
        // Counted on from a time line that is already late (a late first
        // packet, or a stall of over 2 s counted by time and then again
        // packet by packet), the placement would pass the arrivals: hold it
        // at most one interval ahead of the latest one, and never before the
        // previous stamp, where a count below zero places it too. A clock
        // that stepped back a little is the latest arrival's own clock going
        // back: the stamps then stand still until it has caught up, as for
        // on-time packets.
        const int64_t placed = last_steady_ms + interval_ms * d;
        const int64_t latest_arrival = std::max(raw_stamp, last_recv_ms);
        stamp = std::max(last_steady_ms, std::min(placed, latest_arrival + interval_ms));
    }
    last_pkg_id = pkg_id;
    last_steady_ms = stamp;
    last_recv_ms = raw_stamp;
    return stamp;
}
