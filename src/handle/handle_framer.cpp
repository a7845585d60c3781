/*
 * Passes the box stream to the parser through one reused buffer: begin_chunk, the read,
 * commit_chunk with the number of bytes read, then next_frame until it returns null. Beginning a
 * new chunk earlier discards the bytes the parser has not taken.
 */
#include "handle_framer.h"

#include <cstdlib>
#include <new>

#include "q5_framer.h"

HandleFramer::HandleFramer() {
    ring = ring_bytes_creat(kBufferSize, &malloc, nullptr);
    if (ring == nullptr) throw std::bad_alloc();
    T_MParserNew attr = q5_parser_attr(&q5_ring_read_cb, ring);
    parser = msg_parser_creat(&attr, &malloc);
    if (parser == nullptr) {
        // The destructor does not run when the constructor throws, so the buffer is freed by hand.
        ring_bytes_del(ring, &free);
        throw std::bad_alloc();
    }
}

HandleFramer::~HandleFramer() {
    // The parser goes first because it reads from the buffer.
    msg_parser_del(parser, &free);
    ring_bytes_del(ring, &free);
}

uint8_t* HandleFramer::begin_chunk() {
    line_bytes_rejust(ring, 0, 0);
    void* addr = nullptr;
    line_bytes_get_addr(ring, &addr);
    return static_cast<uint8_t*>(addr);
}

void HandleFramer::commit_chunk(size_t count) { line_bytes_rejust(ring, 0, static_cast<uint32_t>(count)); }

const uint8_t* HandleFramer::next_frame(int32_t* frame_len) {
    const auto* frame = static_cast<const uint8_t*>(msg_parser_read_static(parser));
    if (frame != nullptr) *frame_len = q5_msg_get_len(const_cast<uint8_t*>(frame));
    return frame;
}

size_t HandleFramer::unconsumed() const {
    const int32_t n = ring_bytes_get_size(ring);
    return n > 0 ? static_cast<size_t>(n) : 0;
}
