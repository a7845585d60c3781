#include "mac_addr.h"

#include <cctype>
#include <cstring>

#include "data_trans.h"
#include "wq_log.h"

namespace {
constexpr size_t kShortLen = 12;  // a1b2c3d4e5f6
constexpr size_t kLongLen = 17;   // A1:B2:C3:D4:E5:F6
}  // namespace

bool Mac_str_is_mac(const char* mac) {
    if (!mac) return false;
    // Never look further than one byte past the longest accepted form.
    const size_t len = strnlen(mac, kLongLen + 1);
    if (len != kShortLen && len != kLongLen) return false;
    size_t digits = 0;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(mac[i]);
        if (std::isxdigit(c))
            ++digits;
        else if (c != ':')
            return false;
    }
    // Without this a 17-character text of 9 digits and 8 colons would pass and
    // parse into garbage.
    return digits == kShortLen;
}

MacAddr Mac_from_str(const char* mac) {
    if (!mac) return 0;
    if (!Mac_str_is_mac(mac)) {
        WQ_LOG("in str is not mac %18s\n", mac);
        return 0;
    }
    char hex[kShortLen];
    size_t n = 0;
    for (size_t i = 0; mac[i] != '\0' && n < kShortLen; ++i)
        if (mac[i] != ':') hex[n++] = mac[i];
    MacAddr v = 0;
    for (size_t i = 0; i < 6; ++i)
        v |= static_cast<MacAddr>(char2uint8(hex[2 * i], hex[2 * i + 1])) << (8 * i);
    return v;
}
