// Sets any input and output baud rate on a terminal, including rates outside
// the standard table. Returns 0 or an errno value.
#pragma once
#include <cstdint>

int tty_set_baudrate(int fd, uint32_t baudrate);
