// Kept apart from the termios code: the kernel's termios2 header clashes
// with the C library's <termios.h>.
#include "tty_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

int tty_set_baudrate(int fd, uint32_t baudrate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return errno;
    }
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baudrate;
    t.c_ospeed = baudrate;
    if (ioctl(fd, TCSETS2, &t) != 0) {
        return errno;
    }
    return 0;
}
