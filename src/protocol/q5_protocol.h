// Binary frames that the box interleaves with its text answers.
//
// On the stream a frame is:
//   "+Notify:"  8 bytes of ASCII
//   T_WqMsgHeader (14 bytes, starts with 0xA55A) followed by the payload
//   CRC-16 of everything from Start to the end of the payload (little-endian)
//   2 trailer bytes, ignored
// `Length` counts from Start through the CRC, so the whole frame is
// Length + 10 bytes. All fields are little-endian; all records are packed.
#pragma once
#include <cstddef>
#include <cstdint>

// Start marker searched by the framer: "+Notify:" then the bytes of 0xA55A.
constexpr uint8_t kQ5FrameMarker[10] = {'+', 'N', 'o', 't', 'i', 'f', 'y', ':', 0x5A, 0xA5};
constexpr int32_t kQ5MarkerLen = 10;
constexpr int32_t kQ5PrefixLen = 8;          // "+Notify:" before the header
constexpr int32_t kQ5HeaderLen = 14;         // sizeof(T_WqMsgHeader)
constexpr int32_t kQ5FixedLen = 22;          // prefix + header: read before the length is known
constexpr int32_t kQ5MaxFrameLen = 1024;     // largest frame the framer accepts
constexpr int32_t kQ5FrameOverhead = 10;     // frame bytes not counted by Length
constexpr uint16_t kQ5StartWord = 0xA55A;
constexpr uint16_t kQ5NoCheckValue = 0xEDDE; // check value that bypasses the CRC
constexpr int32_t kQ5MaxTrigEntries = 5;

typedef enum {
    e_wq_msg_acq_pkg = 850,           // T_WqMsgDataCapturePkg + samples
    e_wq_box_msg_trig_msg = 1032,     // 8 unused bytes + T_MsgSyncTri
    e_wq_box_msg_notify_conn = 1033,  // uint32 conn_state
} E_WqMsgCmd;

#pragma pack(push, 1)
// The payload follows the header in the same buffer: a flexible array member
// (a C feature every supported compiler takes in C++ too).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

typedef struct {
    uint16_t Start;       // 0xA55A
    uint8_t PkgType;
    uint8_t DeviceType;
    uint32_t DeviceID;
    uint32_t Length;      // Start .. CRC inclusive = 14 + payload + 2
    uint16_t CMD;         // E_WqMsgCmd
    uint8_t data[];       // payload
} T_WqMsgHeader;

typedef struct {
    uint8_t time[8];      // int64 device clock, ms
    uint8_t result;
    uint8_t pkg_id[8];    // int64 packet sequence number
    uint32_t eeg_channel;
    uint16_t eeg_sampleRate;
    uint16_t eeg_sampleLen;
    uint8_t eeg_resolution;
    uint16_t acc_sampleRate;
    uint16_t acc_sampleLen;
    uint8_t acc_resolution;
    uint16_t eeg_offset;
    uint16_t acc_offset;
    uint16_t dateLen;
    uint16_t data[];      // EEG block (offset binary), then ACC block (signed)
} T_WqMsgDataCapturePkg;
#pragma GCC diagnostic pop

typedef struct {
    int64_t trig_ms;      // device clock, ms
    uint8_t trig_type;
    uint8_t trig_v;
    uint8_t reserve[6];
} T_MsgInterTri;

typedef struct {
    uint32_t start_tri_index;
    uint32_t end_tri_index;   // one past the last carried index
    T_MsgInterTri trig[5];
} T_MsgSyncTri;

#pragma pack(pop)

static_assert(sizeof(T_WqMsgHeader) == 14, "header layout");
static_assert(sizeof(T_WqMsgDataCapturePkg) == 37, "capture layout");
static_assert(sizeof(T_MsgInterTri) == 16, "trigger entry layout");
static_assert(sizeof(T_MsgSyncTri) == 88, "trigger message layout");
static_assert(offsetof(T_WqMsgHeader, Length) == 8 && offsetof(T_WqMsgHeader, CMD) == 12, "header");
static_assert(offsetof(T_WqMsgDataCapturePkg, eeg_sampleLen) == 23 &&
                  offsetof(T_WqMsgDataCapturePkg, acc_sampleLen) == 28 &&
                  offsetof(T_WqMsgDataCapturePkg, dateLen) == 35,
              "capture layout");

constexpr int32_t kQ5CapturePkgLen = 37;   // sizeof(T_WqMsgDataCapturePkg)
constexpr int32_t kQ5TrigPayloadLen = 96;  // 8 unused + T_MsgSyncTri
constexpr int32_t kQ5ConnPayloadLen = 4;

// Length callback of the framer: `data` is the first byte of "+Notify:" and at
// least 22 bytes are present. Returns Length + 10 for a known command with
// Length > 13, else -1 (computed in 32 bits, so a huge Length comes back
// negative and is refused as well).
int32_t q5_msg_get_len(void* data);

// Modbus RTU CRC (CRC-16/MODBUS with its two bytes exchanged), by
// carry-less multiplication where the processor has it, else by the sliced
// tables.
uint16_t wq_get_crc16(const uint8_t* puchMsg, uint16_t usDataLen);
// The same value by eight lookup tables, eight bytes per step.
uint16_t wq_get_crc16_sliced(const uint8_t* puchMsg, uint16_t usDataLen);
// The same value computed one byte at a time (reference for tests).
uint16_t wq_get_crc16_bytewise(const uint8_t* puchMsg, uint16_t usDataLen);

// True when the CRC of the first msg_len - 2 bytes equals the little-endian
// value stored in the last two. False for msg_len < 2 or beyond 16-bit counts.
bool wq_crc_check(const uint8_t* msg, int32_t msg_len);

// Little-endian loads from unaligned memory.
inline uint16_t q5_rd_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t q5_rd_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int64_t q5_rd_i64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}
