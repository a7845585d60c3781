// Frame parser: hunts for a start marker, reads a fixed header, asks a length
// callback for the frame length, reads the rest and hands out the whole frame.
// Bytes either are pushed in by the caller (msg_parser_push) or pulled through
// a read callback (msg_parser_read_static); both drive the same steps. Progress
// is kept between calls, so a frame may arrive spread over any number of
// reads. One thread per parser.
#pragma once
#include <cstdint>

#include "container.h"

typedef enum { e_endian_little = 0, e_endian_big = 1 } E_LocalEndian;

// Total frame length for the header at `msg`, negative when it starts no frame.
typedef int32_t (*FuncMsgLenGetCb)(void* msg);
// Copies up to `count` bytes into `dst`; returns the count copied, 0 when empty.
typedef int32_t (*FuncMsgReadCb)(void* ex_arg, void* dst, int32_t count);

typedef struct {
    uint8_t* start;              // marker bytes (copied at creation)
    int32_t start_len;           // > 0
    int32_t header_len;          // bytes from the marker on needed before get_len_cb; >= start_len
    int32_t max_len;             // largest accepted frame; size of the message buffer; >= header_len
    E_LocalEndian msg_encode;    // stored only
    FuncMsgLenGetCb get_len_cb;
    FuncMsgReadCb msg_read_cb;
    void* ex_arg;                // passed back to msg_read_cb
    bool debug_state;            // stored only
} T_MParserNew;

// A parser is used by one thread at a time (the worker that owns it); it
// has no lock of its own.
typedef struct {
    bool header;                 // header read and its length accepted
    uint32_t need;               // bytes still to read in the current phase
    uint32_t offset;             // bytes of the current candidate in msg
    bool start_matched;          // the last marker byte compared matched (a broken match is logged once)
    T_MParserNew attr;           // attr.start points at the parser's own marker copy
    void* msg;                   // message buffer, max_len bytes
} MsgParser;

// One allocation: record, marker copy, message buffer. Null for an invalid
// configuration or a failed allocation (both logged).
MsgParser* msg_parser_creat(T_MParserNew* attr, FuncAlloc alloc_cb);
void msg_parser_del(MsgParser* parser, FuncFree cb);

// Returns the next complete frame (inside the parser's buffer, valid until the
// next call; its length is what get_len_cb returned) or null when the source
// has no more bytes. A candidate whose header is refused is dropped and the
// hunt goes on with the following bytes in the same call; bytes of a broken
// marker or of a refused header are searched again for a marker, so a frame
// that starts inside them is not lost.
void* msg_parser_read_static(MsgParser* parser);

// The same steps over bytes the caller gives: takes bytes from data[0 .. len)
// until a frame is complete or the bytes run out, stores in *used how many it
// took, and returns the frame (as msg_parser_read_static does) or null when
// all `len` bytes were taken without completing one. Call again with the
// bytes behind *used. msg_read_cb is not called. A frame that lies whole at
// data[0] while nothing is held is returned where it lies, inside `data`
// (valid as long as the caller's bytes); any other inside the parser's buffer.
void* msg_parser_push(MsgParser* parser, const uint8_t* data, int32_t len, int32_t* used);

// Back to the initial state (drops a partial frame).
void msg_parser_reset(MsgParser* parser);
