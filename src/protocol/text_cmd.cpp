/*
 * Builds outgoing command lines and picks answers out of a byte stream that mixes text with
 * binary. Incoming bytes go through at_answer_feed, which collects them in the caller's ring,
 * hands the content to at_answer_scan and then removes what the scan consumed. The scan filters
 * each result line through a byte table and passes a flat description on to the JSON parser. The
 * discovery probe takes its own route, with a stricter line ending and plain text searches for its
 * fields. No mutable state lives here, so an unfinished answer survives between calls only in the
 * ring.
 */
#include "text_cmd.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "wq_log.h"

namespace {

constexpr std::string_view kAtOk = "AT OK\r\n";
constexpr std::string_view kBoxInfoOpen = "box_info:{";
constexpr size_t npos = std::string_view::npos;

// Explicit ASCII ranges keep the result independent of the locale and usable at compile time,
// which std::isalnum is not.
constexpr bool is_word(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::array<bool, 256> make_allowed() {
    std::array<bool, 256> a{};
    // The counter is an int because an unsigned char would wrap after 255 and never end the loop.
    for (int c = 0; c < 256; ++c) a[c] = is_word(static_cast<unsigned char>(c)) || is_space(static_cast<unsigned char>(c));
    constexpr std::string_view punct = "\"+_\\(){}:,<>?/~@#%&.-*^";
    for (char c : punct) a[static_cast<unsigned char>(c)] = true;
    // Every byte of the UTF-8 forms of ， 《 》 ？ 、 · ！ ￥ is allowed on its own.
    constexpr unsigned char wide[] = {0xEF, 0xBC, 0x8C, 0xE3, 0x80, 0x8A, 0x8B, 0x9F,
                                      0x81, 0xC2, 0xB7, 0xBF, 0xA5};
    for (unsigned char c : wide) a[c] = true;
    return a;
}

constexpr std::array<bool, 256> kAllowed = make_allowed();

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// Parses a flat description and takes the head fields out of it.
bool parse_box_info(std::string_view json, AtBoxInfo* out) {
    // The view need not be zero-terminated, so the parser gets the length. *out stays untouched
    // until the text has proved to be a JSON object.
    std::unique_ptr<cJSON, JsonDeleter> root(cJSON_ParseWithLength(json.data(), json.size()));
    if (!root || !cJSON_IsObject(root.get())) return false;
    out->json.assign(json);
    const cJSON* conn = cJSON_GetObjectItemCaseSensitive(root.get(), "headConnState");
    if (cJSON_IsNumber(conn)) {
        out->has_conn_state = true;
        // valuedouble keeps a fraction such as 0.5 true, where valueint would give 0. A JSON true
        // or false is not a number and leaves has_conn_state false.
        out->conn_state = conn->valuedouble != 0.0;
    }
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(root.get(), "headType");
    if (cJSON_IsNumber(type)) out->head_type = type->valueint;  // cJSON saturates to int range
    const cJSON* mac = cJSON_GetObjectItemCaseSensitive(root.get(), "headMac");
    // The string belongs to the tree that root frees on return, so it is copied.
    if (cJSON_IsString(mac) && mac->valuestring != nullptr) out->head_mac = mac->valuestring;
    return true;
}

// "<key>" \s* '"' word+ '"' anywhere in s; the word chars go to *out.
bool find_word_field(std::string_view s, std::string_view key, std::string* out) {
    size_t pos = 0;
    for (;;) {
        const size_t q = s.find(key, pos);
        if (q == npos) return false;
        size_t i = q + key.size();
        while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
        if (i < s.size() && s[i] == '"') {
            size_t j = i + 1;
            while (j < s.size() && is_word(static_cast<unsigned char>(s[j]))) ++j;
            // At least one word character and a closing quote are required: "A_1" yields A_1,
            // while "" or "A-1" fails and the search moves on to the next occurrence of the key.
            if (j > i + 1 && j < s.size() && s[j] == '"') {
                out->assign(s.substr(i + 1, j - i - 1));
                return true;
            }
        }
        pos = q + 1;
    }
}

// "box_info:{" <no CR, at least one char> "}\r\n"; the object text to *json.
bool find_probe_json(std::string_view s, std::string_view* json) {
    size_t pos = 0;
    size_t cr = npos;  // first CR after the previous candidate's brace
    for (;;) {
        const size_t q = s.find(kBoxInfoOpen, pos);
        if (q == npos) return false;
        const size_t b = q + kBoxInfoOpen.size() - 1;  // the '{'
        if (cr == npos || cr <= b) cr = s.find('\r', b + 1);
        if (cr == npos) return false;
        // The shortest match is {x}, with its CR at b + 3. Only the brace directly before the CR
        // closes the object, so nested objects stay whole here.
        if (cr >= b + 3 && s[cr - 1] == '}' && cr + 1 < s.size() && s[cr + 1] == '\n') {
            *json = s.substr(b, cr - b);
            return true;
        }
        // Every candidate whose brace lies before this CR fails the same way.
        pos = std::max(q + 1, cr - (kBoxInfoOpen.size() - 1));
    }
}

void log_line(const std::string& line) {
    // The line is passed as an argument, not as the format, because the filter lets % through.
    wq_log_out("(%lld) %s: %s\n\n", static_cast<long long>(get_cur_time_ms_stamp()), "serial_task", line.c_str());
}

}  // namespace

std::string at_cmd_sync_time(int64_t wall_ms) {
    char buf[48];
    // The longest result takes 13 prefix characters, 16 digits, CR LF and the terminator, 32 bytes
    // in all. 255 is written as ff, -1 as sixteen f digits.
    std::snprintf(buf, sizeof buf, "AT+sync_time=%" PRIx64 "\r\n", static_cast<uint64_t>(wall_ms));
    return buf;
}

bool at_arg_is_safe(std::string_view text) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would stop before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == npos;
}

std::string at_cmd_bind_head(int32_t head_type, std::string_view mac_text) {
    if (!at_arg_is_safe(mac_text)) return {};
    char buf[32];
    // Only the bounded part goes through buf, at most 23 bytes with the terminator. Type 44 gives
    // "AT+bind_head=2c,".
    std::snprintf(buf, sizeof buf, "AT+bind_head=%" PRIx32 ",", static_cast<uint32_t>(head_type));
    std::string cmd(buf);
    cmd.append(mac_text);
    cmd.append("\r\n");
    return cmd;
}

std::string at_cmd_ble_name(std::string_view name) {
    if (!at_arg_is_safe(name)) return {};
    std::string cmd("AT+ble_name=box-");
    cmd.append(name);
    cmd.append("\r\n");
    return cmd;
}

bool at_result_line_allowed(std::string_view line) {
    for (char c : line) {
        // Where char is signed, a byte above 0x7F would be a negative index without the cast.
        if (!kAllowed[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

bool at_find_box_info_flat(std::string_view line, std::string_view* json) {
    size_t pos = 0;
    for (;;) {
        const size_t q = line.find(kBoxInfoOpen, pos);
        if (q == npos) return false;
        const size_t b = q + kBoxInfoOpen.size() - 1;  // the '{'
        // Starting at b + 2 forces one character between the braces. The first "}" ends the text,
        // so a nested {"a":{"b":1}} is cut to {"a":{"b":1}, which then fails to parse as JSON.
        const size_t e = line.find('}', b + 2);
        if (e == npos) return false;  // no later candidate can close either
        const size_t cr = line.find('\r', b + 1);
        if (cr == npos || e < cr) {
            if (json != nullptr) *json = line.substr(b, e - b + 1);
            return true;
        }
        pos = cr + 1;  // candidates before this CR would have to cross it
    }
}

AtScanResult at_answer_scan(const uint8_t* text, size_t len) {
    AtScanResult res;
    if (text == nullptr || len == 0) return res;
    const std::string_view s(reinterpret_cast<const char*>(text), len);
    size_t pos = 0;
    for (;;) {
        const size_t i = s.find(kAtOk, pos);
        if (i == npos) break;
        const size_t j = i + kAtOk.size();
        const size_t k = s.find('\r', j);
        if (k == npos) break;  // the rest is an incomplete answer at most
        if (k > j && k + 1 < len && s[k + 1] == '\n') {
            const std::string_view line = s.substr(j, k - j);
            // Set before the filter runs, so a rejected line is consumed too and does not come
            // back with the next chunk. For "AT OK\r\nabc\r\n", j is 7, k is 10 and consumed
            // becomes 12.
            res.consumed = k + 2;
            pos = k + 2;
            if (!at_result_line_allowed(line)) continue;
            res.lines.emplace_back(line);
            log_line(res.lines.back());
            std::string_view json;
            AtBoxInfo info;
            if (at_find_box_info_flat(line, &json) && parse_box_info(json, &info)) {
                res.box_infos.push_back(std::move(info));
            }
        } else {
            // Reached for an empty line, a CR without LF, or a CR that is the last byte so far.
            // consumed stays as it was, so an answer still waiting for its LF can be completed by
            // a later chunk.
            pos = j;  // "AT OK\r\n" cannot start again inside itself
        }
    }
    return res;
}

AtScanResult at_answer_feed(RingBytes* acc, const uint8_t* chunk, int32_t len) {
    WQ_ASSERT_RET(acc, AtScanResult{});
    const int32_t held = ring_bytes_get_size(acc);
    // Trimming comes before the append, so the new chunk is scanned together with up to 1024 older
    // bytes.
    if (held > kAtAccKeepBytes) ring_bytes_pop(acc, held - kAtAccKeepBytes);
    if (chunk != nullptr && len > 0) ring_bytes_put(acc, chunk, len);
    void* addr = nullptr;
    const int32_t n = line_bytes_get_addr(acc, &addr);
    AtScanResult res = at_answer_scan(static_cast<const uint8_t*>(addr), n > 0 ? static_cast<size_t>(n) : 0);
    // The count starts at the front of the ring, so bytes ahead of the answers go as well. The
    // result holds its own copies of the text and outlives the pop.
    if (res.consumed > 0) ring_bytes_pop(acc, static_cast<int32_t>(res.consumed));
    return res;
}

bool at_probe_box_info(std::string_view reply, AtProbeInfo* out) {
    std::string_view json;
    // Filled locally so that *out changes only when all three parts are found; a null out merely
    // tests the reply.
    AtProbeInfo info;
    if (!find_probe_json(reply, &json)) return false;
    if (!find_word_field(reply, "\"boxId\":", &info.box_id)) return false;
    if (!find_word_field(reply, "\"boxMac\":", &info.box_mac)) return false;
    info.json.assign(json);
    if (out != nullptr) *out = std::move(info);
    return true;
}
