// MAC address text in the head encoding: the first octet of the text is the
// least significant byte of the integer, the top 16 bits are zero.
#pragma once
#include <cstdint>

typedef uint64_t MacAddr;

// True for 12 hexadecimal digits, or 17 characters made of 12 hexadecimal
// digits (either case) and 5 colons. Colon positions are not checked.
bool Mac_str_is_mac(const char* mac);

// The address of a MAC text accepted by Mac_str_is_mac; 0 (logged) otherwise,
// and 0 for null.
MacAddr Mac_from_str(const char* mac);
