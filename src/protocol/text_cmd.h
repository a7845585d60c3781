// Text side of the box protocol: the "AT+" commands the PC writes, the scan
// that picks "AT OK" answers out of the mixed text/binary stream, and the
// extraction of the box description from a discovery probe's reply.
//
// All scanning is hand-written and linear in the input: the worker scans every
// chunk it reads (up to 11 KB of mostly binary frame data), and a
// backtracking regular-expression engine recurses per character there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ring_bytes.h"

// ---- Commands -------------------------------------------------------------
constexpr const char kAtStartAcq[] = "AT+start_acq\r\n";
constexpr const char kAtStopAcq[] = "AT+stop_acq\r\n";
constexpr const char kAtBoxInfo[] = "AT+box_info?\r\n";
constexpr const char kAtUsbReinit[] = "AT+usb_reinit\r\n";
constexpr const char kAtSysRestart[] = "AT+sys_restart\r\n";

// "AT+sync_time=" + ms in lowercase hex (two's complement for negatives) + CR LF.
std::string at_cmd_sync_time(int64_t wall_ms);

// True when `text` can be placed inside one command line: no CR, LF or NUL,
// so an argument can never end the line early and smuggle in a command.
bool at_arg_is_safe(std::string_view text);

// "AT+bind_head=" + type in lowercase hex + "," + mac_text + CR LF, the MAC
// text unchanged. Empty string when mac_text is not at_arg_is_safe.
std::string at_cmd_bind_head(int32_t head_type, std::string_view mac_text);

// "AT+ble_name=box-" + name + CR LF. Empty string when name is not at_arg_is_safe.
std::string at_cmd_ble_name(std::string_view name);

// ---- Worker answer scan ---------------------------------------------------

// Head fields of a box description found in an answer.
struct AtBoxInfo {
    std::string json;           // the JSON object text
    bool has_conn_state = false;
    bool conn_state = false;    // "headConnState" != 0, valid when has_conn_state
    int32_t head_type = 0;      // "headType", 0 when absent or not a number
    std::string head_mac;       // "headMac", empty when absent or not a string
};

struct AtScanResult {
    std::vector<std::string> lines;       // kept result lines, in order (each logged)
    std::vector<AtBoxInfo> box_infos;     // parsed descriptions, in order
    size_t consumed = 0;                  // bytes up to the end of the last answer
};

// Scans `text` for answers "AT OK\r\n" <result line> "\r\n". Each result line
// that passes at_result_line_allowed is logged ("serial_task" tag) and, when it
// carries a flat "box_info:{...}" that parses as JSON, reported in box_infos.
// Lines with a character outside the allowed set are dropped unlogged.
AtScanResult at_answer_scan(const uint8_t* text, size_t len);
inline AtScanResult at_answer_scan(std::string_view text) {
    return at_answer_scan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// One accumulation step of the worker: trims `acc` to its newest 1024 bytes,
// appends the chunk, scans the whole content and drops what the answers consumed.
constexpr int32_t kAtAccKeepBytes = 1024;
AtScanResult at_answer_feed(RingBytes* acc, const uint8_t* chunk, int32_t len);

// Result-line filter: letters, digits, underscore, white space, the double
// quote, + \ ( ) { } : , < > ? / ~ @ # % & . - * ^ and the bytes of the
// full-width punctuation ， 《 》 ？ 、 · ！ ￥ are allowed; any other byte
// (for example ' ; = [ ] | $ ! or a control character) rejects the line.
bool at_result_line_allowed(std::string_view line);

// The worker's flat reading of a description: "box_info:{" ... first "}"
// (at least one character between the braces). Returns false when absent.
bool at_find_box_info_flat(std::string_view line, std::string_view* json);

// ---- Discovery probe ------------------------------------------------------

struct AtProbeInfo {
    std::string json;     // "box_info:{...}" object text; the "}" is followed by CR LF
    std::string box_id;   // "boxId":"<word chars>"
    std::string box_mac;  // "boxMac":"<word chars>"
};

// Reads the description from a probe's reply text. False unless all three are
// found: a description object on one line ending with "}\r\n" (a JSON text
// containing CR does not qualify), and both "boxId" and "boxMac" as strings of
// letters, digits and underscores anywhere in the reply.
bool at_probe_box_info(std::string_view reply, AtProbeInfo* out);
