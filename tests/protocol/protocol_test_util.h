// Helpers shared by the protocol tests: a log capture and a framer that
// drives the parser either way: each chunk pushed in until it is taken (as a
// handle's stream does), or read into a ring that the parser pulls from until
// it has no frame left.
#pragma once
#include "log_capture.h"
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "msg_parser.h"
#include "q5_framer.h"
#include "ring_bytes.h"
#include "wq_log.h"

namespace prototest {

using ::LogCapture;

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Copies a field of a packed record, so that no reference is bound to a
// possibly misaligned member (EXPECT_EQ takes its arguments by reference).
template <class T>
T val(T v) {
    return v;
}


enum class Feed { push, pull };

class Framer {
public:
    explicit Framer(Feed way = Feed::push) : way_(way) {
        ring_ = ring_bytes_creat(10240, std::malloc, nullptr);
        T_MParserNew attr = q5_parser_attr(q5_ring_read_cb, ring_);
        parser_ = msg_parser_creat(&attr, std::malloc);
    }
    ~Framer() {
        msg_parser_del(parser_, std::free);
        ring_bytes_del(ring_, std::free);
    }
    Framer(const Framer&) = delete;
    Framer& operator=(const Framer&) = delete;

    bool ok() const { return ring_ != nullptr && parser_ != nullptr; }

    // One chunk (at most the ring's capacity): the frames cut out, each
    // copied with the length the length callback gave.
    std::vector<Bytes> feed(const uint8_t* chunk, size_t n) {
        std::vector<Bytes> frames;
        const auto keep = [&frames](const void* f) {
            const int32_t len = q5_msg_get_len(const_cast<void*>(f));
            const uint8_t* b = static_cast<const uint8_t*>(f);
            frames.emplace_back(b, b + len);
        };
        if (way_ == Feed::push) {
            size_t taken = 0;
            while (taken < n) {
                int32_t used = 0;
                const void* f = msg_parser_push(parser_, chunk + taken, static_cast<int32_t>(n - taken), &used);
                taken += static_cast<size_t>(used);
                if (f == nullptr) break;
                keep(f);
            }
            return frames;
        }
        line_bytes_rejust(ring_, 0, 0);
        void* addr = nullptr;
        line_bytes_get_addr(ring_, &addr);
        if (n != 0) std::memcpy(addr, chunk, n);
        line_bytes_rejust(ring_, 0, static_cast<uint32_t>(n));
        while (const void* f = msg_parser_read_static(parser_)) keep(f);
        return frames;
    }
    std::vector<Bytes> feed(const Bytes& chunk) { return feed(chunk.data(), chunk.size()); }

    // Feeds `stream` in chunks of `step` bytes; all frames in order.
    std::vector<Bytes> feed_in_steps(const Bytes& stream, size_t step) {
        std::vector<Bytes> all;
        for (size_t i = 0; i < stream.size(); i += step) {
            const size_t n = std::min(step, stream.size() - i);
            for (Bytes& f : feed(stream.data() + i, n)) all.push_back(std::move(f));
        }
        return all;
    }

    RingBytes* ring() { return ring_; }
    MsgParser* parser() { return parser_; }

private:
    Feed way_;
    RingBytes* ring_ = nullptr;
    MsgParser* parser_ = nullptr;
};

// Both ways of driving a parser, for tests that must hold for each.
inline constexpr Feed kBothWays[] = {Feed::push, Feed::pull};
inline const char* way_name(Feed w) { return w == Feed::push ? "push" : "pull"; }

}  // namespace prototest
