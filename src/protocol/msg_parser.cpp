#include "msg_parser.h"

#include <cstring>

#include "wq_log.h"

namespace {

// start_matched is set whenever a marker byte matches; a mismatch while it is
// set logs one line and clears it, so a broken partial match is reported once.
// Garbage made of broken markers ("+x+x...") would still ask for a line every
// two bytes: the logger's per-place limit (LogLimiter::kBurst lines per
// kWindowMs) drops the excess before it is even formatted, and one line
// counts it.
void msg_start_cmp(MsgParser* p, int32_t pos, uint8_t src, uint8_t expect) {
    if (p->start_matched && src != 0xAB) {
        WQ_LOG("%d, src %x,%c expect: %x\n\n", pos, src, src, expect);
        p->start_matched = false;
    }
}

// Where the bytes come from: the parser's read callback...
struct PullSource {
    MsgParser* p;
    uint32_t read(uint8_t* dst, uint32_t count) {
        const int32_t n = p->attr.msg_read_cb(p->attr.ex_arg, dst, static_cast<int32_t>(count));
        if (n < 0) return 0;
        return static_cast<uint32_t>(n) > count ? count : static_cast<uint32_t>(n);
    }
};

// ...or the caller's bytes.
struct PushSource {
    const uint8_t* data;
    uint32_t left;
    uint32_t used = 0;
    uint32_t read(uint8_t* dst, uint32_t count) {
        const uint32_t n = count < left ? count : left;
        if (n != 0) std::memcpy(dst, data + used, n);
        used += n;
        left -= n;
        return n;
    }
};

void enter_initial(MsgParser* p) {
    p->header = false;
    p->need = static_cast<uint32_t>(p->attr.header_len);
    p->offset = 0;
}

// msg[0 .. len) does not start a frame. Finds the first position p >= 1 where
// the bytes could still begin one (a whole marker, or a marker prefix running
// to the end), moves them to the front and sets the state accordingly.
void resync(MsgParser* p, uint32_t len) {
    uint8_t* msg = static_cast<uint8_t*>(p->msg);
    const uint8_t* mark = p->attr.start;
    const uint32_t mlen = static_cast<uint32_t>(p->attr.start_len);
    uint32_t pos = 1;
    for (; pos < len; ++pos) {
        const uint32_t n = len - pos < mlen ? len - pos : mlen;
        if (std::memcmp(msg + pos, mark, n) == 0) break;
    }
    const uint32_t keep = len - pos;
    if (keep != 0) std::memmove(msg, msg + pos, keep);
    p->header = false;
    p->offset = keep;
    p->need = static_cast<uint32_t>(p->attr.header_len) - keep;
}

// The length a header gives is taken when it covers at least the header and
// fits the message buffer; a negative one starts no frame.
bool length_accepted(const MsgParser* p, int32_t msg_length) {
    return msg_length >= p->attr.header_len && msg_length <= p->attr.max_len;
}

// Reads up to p->need bytes at msg + offset; true when the phase is complete.
template <class Source>
bool fill(MsgParser* p, Source& src) {
    if (p->need == 0) return true;
    const uint32_t n = src.read(static_cast<uint8_t*>(p->msg) + p->offset, p->need);
    p->offset = p->offset + n;
    p->need = p->need - n;
    return p->need == 0;
}

template <class Source>
void* next_frame(MsgParser* p, Source& src) {
    uint8_t* msg = static_cast<uint8_t*>(p->msg);
    const uint32_t start_len = static_cast<uint32_t>(p->attr.start_len);
    const uint32_t header_len = static_cast<uint32_t>(p->attr.header_len);

    for (;;) {
        if (!p->header) {
            // Marker hunt, one byte at a time.
            while (p->offset < start_len) {
                const uint32_t at = p->offset;
                if (src.read(msg + at, 1) < 1) return nullptr;
                if (msg[at] == p->attr.start[at]) {
                    p->offset = at + 1;
                    p->need = p->need - 1;
                    p->start_matched = true;
                    continue;
                }
                msg_start_cmp(p, static_cast<int32_t>(at), msg[at], p->attr.start[at]);
                if (at == 0) continue;  // nothing held: drop the byte
                resync(p, at + 1);
            }
            // Rest of the fixed header.
            if (!fill(p, src)) return nullptr;

            p->header = true;
            const int32_t msg_length = p->attr.get_len_cb(msg);
            WQ_ASSERT_STR(p->offset == header_len, "header read incomplete");
            WQ_ASSERT_STR(msg_length <= p->attr.max_len, "frame longer than the buffer");
            if (!length_accepted(p, msg_length)) {
                // Not a frame: look for a marker inside the refused bytes and go on.
                resync(p, header_len);
                continue;
            }
            p->need = static_cast<uint32_t>(msg_length) - header_len;
            p->offset = header_len;
        }
        // Body.
        if (!fill(p, src)) return nullptr;
        enter_initial(p);
        return msg;
    }
}

}  // namespace

MsgParser* msg_parser_creat(T_MParserNew* attr, FuncAlloc alloc_cb) {
    WQ_ASSERT_RET(attr, nullptr);
    WQ_ASSERT_RET(alloc_cb, nullptr);
    WQ_ASSERT_RET(attr->start_len > 0, nullptr);
    WQ_ASSERT_RET(attr->start, nullptr);
    WQ_ASSERT_RET(attr->header_len > 0, nullptr);
    WQ_ASSERT_RET(attr->header_len >= attr->start_len, nullptr);
    WQ_ASSERT_RET(attr->max_len >= attr->header_len, nullptr);
    WQ_ASSERT_RET(attr->get_len_cb, nullptr);
    WQ_ASSERT_RET(attr->msg_read_cb, nullptr);
    const size_t total = sizeof(MsgParser) + static_cast<size_t>(attr->start_len) + static_cast<size_t>(attr->max_len);
    void* to_alloc = alloc_cb(total);
    WQ_ASSERT_RET(to_alloc, nullptr);
    MsgParser* p = static_cast<MsgParser*>(to_alloc);
    uint8_t* mark = reinterpret_cast<uint8_t*>(p + 1);
    std::memcpy(mark, attr->start, static_cast<size_t>(attr->start_len));
    p->attr = *attr;
    p->attr.start = mark;
    p->msg = mark + attr->start_len;
    p->start_matched = true;
    enter_initial(p);
    return p;
}

void msg_parser_del(MsgParser* parser, FuncFree cb) {
    if (parser != nullptr && cb != nullptr) cb(parser);
}

void msg_parser_reset(MsgParser* parser) {
    if (parser != nullptr) enter_initial(parser);
}

void* msg_parser_read_static(MsgParser* parser) {
    WQ_ASSERT_RET(parser, nullptr);
    PullSource src{parser};
    return next_frame(parser, src);
}

namespace {

// A box that streams sends one whole frame per read, starting at the read's
// first byte. Such a frame is handed out where it lies: copying it into the
// parser's buffer first would give the same bytes, the same length and the
// same state behind it, at the cost of a second buffer to bring into the
// cache for every packet. Anything else (text first, a frame split over
// reads, a partial candidate held) takes the byte-by-byte steps.
// Returns the frame's length, 0 when data[0 .. len) does not begin with one.
int32_t whole_frame_in_place(MsgParser* p, const uint8_t* data, int32_t len) {
    if (p->header || p->offset != 0 || len < p->attr.header_len) return 0;
    if (std::memcmp(data, p->attr.start, static_cast<size_t>(p->attr.start_len)) != 0) return 0;
    // The callback reads the header only.
    const int32_t msg_length = p->attr.get_len_cb(const_cast<uint8_t*>(data));
    if (!length_accepted(p, msg_length) || msg_length > len) return 0;
    p->start_matched = true;  // as after a marker matched byte by byte
    return msg_length;
}

}  // namespace

void* msg_parser_push(MsgParser* parser, const uint8_t* data, int32_t len, int32_t* used) {
    if (used != nullptr) *used = 0;
    WQ_ASSERT_RET(parser, nullptr);
    WQ_ASSERT_RET(used, nullptr);
    if (data == nullptr || len <= 0) return nullptr;
    if (const int32_t whole = whole_frame_in_place(parser, data, len)) {
        *used = whole;
        return const_cast<uint8_t*>(data);
    }
    PushSource src{data, static_cast<uint32_t>(len)};
    void* frame = next_frame(parser, src);
    *used = static_cast<int32_t>(src.used);
    return frame;
}
