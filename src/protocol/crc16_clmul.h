// CRC-16/MODBUS by carry-less multiplication: eight bytes per step, no
// tables. The worker wakes for every packet on caches that something else
// has filled; the eight lookup tables of the sliced loop are then 30 cache
// misses per packet, the multiplication's two constants none.
#pragma once
#include <cstddef>
#include <cstdint>

// Whether this processor has the instructions (checked once).
bool crc16_clmul_available();
// The reflected register (low byte first) after `n` bytes of `p`, starting
// from `r`. Only when crc16_clmul_available().
uint32_t crc16_clmul_update(uint32_t r, const uint8_t* p, size_t n);
