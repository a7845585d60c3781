/*
 * Cuts a byte stream into text and binary frames and turns frame payloads into views with checked
 * bounds. Q5Stream::feed pushes each chunk into its parser; a completed frame must pass
 * q5_frame_check and then q5_frame_view before the sink gets it, and the bytes around it go out as
 * text. The payload functions then decode a Q5FrameView by packed-record offsets. Frame and
 * capture views point into the parser's buffer, so they must be used or copied before the next
 * push; the trigger view holds its own copy.
 */
#include "q5_framer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

T_MParserNew q5_parser_attr(FuncMsgReadCb read_cb, void* ex_arg) {
    T_MParserNew a{};
    // The parser copies the marker at creation; it never writes through this.
    a.start = const_cast<uint8_t*>(kQ5FrameMarker);
    a.start_len = kQ5MarkerLen;
    // q5_msg_get_len needs this much: Length lies at frame bytes 16 to 19 and CMD at 20 and 21.
    a.header_len = kQ5FixedLen;
    a.max_len = kQ5MaxFrameLen;
    a.msg_encode = e_endian_little;
    a.get_len_cb = q5_msg_get_len;
    a.msg_read_cb = read_cb;
    a.ex_arg = ex_arg;
    a.debug_state = false;
    return a;
}

// An empty ring gives 0, which the parser takes as "no more bytes for now".
int32_t q5_ring_read_cb(void* ring, void* dst, int32_t count) {
    return ring_bytes_get(static_cast<RingBytes*>(ring), static_cast<uint8_t*>(dst), count);
}

bool q5_frame_view(const uint8_t* frame, int32_t frame_len, Q5FrameView* out) {
    // 26 bytes is a frame with an empty payload: prefix 8, header 14, CRC 2, trailer 2.
    if (frame == nullptr || out == nullptr || frame_len < kQ5FixedLen + 4) return false;
    const uint8_t* hdr = frame + kQ5PrefixLen;
    const uint32_t length = q5_rd_u32(hdr + offsetof(T_WqMsgHeader, Length));
    if (length + static_cast<uint32_t>(kQ5FrameOverhead) != static_cast<uint32_t>(frame_len)) return false;
    out->cmd = q5_rd_u16(hdr + offsetof(T_WqMsgHeader, CMD));
    out->payload = hdr + kQ5HeaderLen;
    // Length also counts the 14 header bytes and the 2 CRC bytes: a 122-byte frame has Length 112
    // and a payload of 96.
    out->payload_len = length - 16;  // Length >= 16 follows from frame_len >= 26
    return true;
}

bool q5_frame_check(const uint8_t* frame, int32_t frame_len) {
    if (frame == nullptr || frame_len < kQ5FixedLen + 2) return false;
    const uint8_t* hdr = frame + kQ5PrefixLen;
    const uint32_t length = q5_rd_u32(hdr + offsetof(T_WqMsgHeader, Length));
    // The check value ends Length bytes after Start; it must lie in the frame.
    if (length < 2 || length + kQ5PrefixLen > static_cast<uint32_t>(frame_len)) return false;
    // The check value is the last two of the Length bytes: with Length 20 it sits at hdr[18] and
    // hdr[19], and the CRC covers hdr[0] to hdr[17]. The "+Notify:" prefix is not covered.
    if (q5_rd_u16(hdr + length - 2) == kQ5NoCheckValue) return true;
    return wq_crc_check(hdr, static_cast<int32_t>(length));
}

bool q5_capture_view(const Q5FrameView& f, int32_t eeg_channels, int32_t acc_channels, Q5CaptureView* out) {
    if (f.payload == nullptr || out == nullptr || eeg_channels < 0 || acc_channels < 0) return false;
    if (f.payload_len < static_cast<uint32_t>(kQ5CapturePkgLen)) return false;
    const uint8_t* p = f.payload;
    // Filled locally so that *out stays untouched when the sample blocks turn out not to fit.
    Q5CaptureView v;
    v.time_ms = q5_rd_i64(p + offsetof(T_WqMsgDataCapturePkg, time));
    v.pkg_id = q5_rd_i64(p + offsetof(T_WqMsgDataCapturePkg, pkg_id));
    v.eeg_channel = q5_rd_u32(p + offsetof(T_WqMsgDataCapturePkg, eeg_channel));
    v.eeg_sample_rate = q5_rd_u16(p + offsetof(T_WqMsgDataCapturePkg, eeg_sampleRate));
    v.eeg_sample_len = q5_rd_u16(p + offsetof(T_WqMsgDataCapturePkg, eeg_sampleLen));
    v.acc_sample_len = q5_rd_u16(p + offsetof(T_WqMsgDataCapturePkg, acc_sampleLen));
    // Channel counts come from the caller, sample counts from the packet. The 64-bit products
    // cannot overflow, so the size test below holds for any input. With 2 EEG channels of 50
    // samples and 3 ACC channels of 5, the payload needs 37 + 200 + 30 = 267 bytes.
    const uint64_t eeg_bytes = 2ull * static_cast<uint64_t>(eeg_channels) * v.eeg_sample_len;
    const uint64_t acc_bytes = 2ull * static_cast<uint64_t>(acc_channels) * v.acc_sample_len;
    if (kQ5CapturePkgLen + eeg_bytes + acc_bytes > f.payload_len) return false;
    v.eeg = p + kQ5CapturePkgLen;
    v.acc = v.eeg + eeg_bytes;
    *out = v;
    return true;
}

bool q5_trig_view(const Q5FrameView& f, Q5TrigView* out) {
    if (f.payload == nullptr || out == nullptr || f.payload_len < static_cast<uint32_t>(kQ5TrigPayloadLen))
        return false;
    // T_MsgSyncTri starts behind 8 unused payload bytes.
    const uint8_t* p = f.payload + 8;
    Q5TrigView v;
    v.start_tri_index = q5_rd_u32(p + offsetof(T_MsgSyncTri, start_tri_index));
    v.end_tri_index = q5_rd_u32(p + offsetof(T_MsgSyncTri, end_tri_index));
    // An end at or before start counts as no entries, which also keeps the unsigned subtraction
    // from wrapping. Indexes 7 and 10 give 3 entries; 0 and 9 give 9, cut to 5 below.
    const uint32_t n = v.end_tri_index > v.start_tri_index ? v.end_tri_index - v.start_tri_index : 0;
    v.count = static_cast<int32_t>(n < static_cast<uint32_t>(kQ5MaxTrigEntries) ? n : kQ5MaxTrigEntries);
    // The 96-byte minimum covers all five entries, so this copy stays inside the payload. Entries
    // past count remain zero.
    std::memcpy(v.trig, p + offsetof(T_MsgSyncTri, trig), sizeof(T_MsgInterTri) * static_cast<size_t>(v.count));
    *out = v;
    return true;
}

bool q5_conn_view(const Q5FrameView& f, bool* connected) {
    if (f.payload == nullptr || connected == nullptr || f.payload_len < static_cast<uint32_t>(kQ5ConnPayloadLen))
        return false;
    *connected = q5_rd_u32(f.payload) != 0;
    return true;
}

namespace {

// A stream's parser is given its bytes; there is nothing for it to pull.
int32_t nothing_to_pull(void*, void*, int32_t) { return 0; }

}  // namespace

Q5Stream::Q5Stream() : m_read_buffer(new uint8_t[kReadSize]) {
    T_MParserNew attr = q5_parser_attr(&nothing_to_pull, nullptr);
    // Allocated with malloc because the destructor releases the parser with free; change both
    // together.
    m_parser = msg_parser_creat(&attr, &malloc);
    if (m_parser == nullptr) throw std::bad_alloc();
}

Q5Stream::~Q5Stream() { msg_parser_del(m_parser, &free); }

// Two positions run through the chunk: taken follows the parser, text_from follows what the sink
// has been given. They differ while bytes are taken but not yet known to be text or frame.
void Q5Stream::feed(const uint8_t* chunk, size_t len, Sink& sink) {
    size_t text_from = 0;  // first byte not yet handed out
    size_t taken = 0;      // bytes the parser has taken
    while (taken < len) {
        int32_t used = 0;
        const size_t step = std::min(len - taken, static_cast<size_t>(INT32_MAX));
        const auto* frame = static_cast<const uint8_t*>(
            msg_parser_push(m_parser, chunk + taken, static_cast<int32_t>(step), &used));
        taken += static_cast<size_t>(used);
        // Null means the bytes ran out. The parser keeps any partial frame for the next call,
        // while the rest of this chunk goes out as text below.
        if (frame == nullptr) break;
        const int32_t frame_len = q5_msg_get_len(const_cast<uint8_t*>(frame));
        const size_t flen = frame_len > 0 ? static_cast<size_t>(frame_len) : 0;
        // The frame ends at taken, so its start is found by counting back. After 5 text bytes and
        // a 30-byte frame, taken is 35 and the text is bytes 0 to 4. If 12 frame bytes came in an
        // earlier chunk, taken is 18, less than 30, and no text precedes the frame.
        const size_t frame_from = taken >= flen ? taken - flen : 0;  // 0: it began in an earlier chunk
        if (frame_from > text_from) sink.on_text(chunk + text_from, frame_from - text_from);
        if (taken > text_from) text_from = taken;
        Q5FrameView view;
        // Both tests are needed: a frame with Length 14 is 24 bytes long and can pass the check
        // value, but the view refuses it as shorter than 26.
        if (q5_frame_check(frame, frame_len) && q5_frame_view(frame, frame_len, &view))
            sink.on_frame(view);
        else
            sink.on_broken_frame();
        if (used == 0) break;  // cannot happen: a frame completes on a byte taken
    }
    if (len > text_from) sink.on_text(chunk + text_from, len - text_from);
}
