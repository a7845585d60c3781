// The handle's read side of the box stream: the read buffer each chunk is
// read into and the frame parser that cuts "+Notify:" frames out of it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "msg_parser.h"
#include "ring_bytes.h"

class HandleFramer {
public:
    static constexpr int32_t kBufferSize = 10240;

    // Throws std::bad_alloc when the buffer or the parser cannot be made.
    HandleFramer();
    ~HandleFramer();
    HandleFramer(const HandleFramer&) = delete;
    HandleFramer& operator=(const HandleFramer&) = delete;

    // Empties the read buffer and returns its storage (kBufferSize bytes)
    // for the next read. A partial frame stays in the parser.
    uint8_t* begin_chunk();
    // Declares that `count` bytes were read into the storage.
    void commit_chunk(size_t count);

    // Next complete frame (valid until the next call), or null when the
    // chunk holds no further one.
    const uint8_t* next_frame(int32_t* frame_len);

    // Bytes of the current chunk the parser has not taken yet.
    size_t unconsumed() const;

private:
    RingBytes* ring = nullptr;
    MsgParser* parser = nullptr;
};
