/* Stand-in for the one IOKit serial header the code needs, for the macOS
 * compile check on Linux only (the cross toolchain has no framework headers).
 * On a Mac the build uses the real <IOKit/serial/ioss.h> from the SDK, and
 * this folder is never on the include path. */
#ifndef QUORVANE_MACOS_CHECK_IOSS_H
#define QUORVANE_MACOS_CHECK_IOSS_H

#include <sys/ioctl.h>
#include <termios.h>

/* Sets a line speed outside the standard table (after tcsetattr). */
#define IOSSIOSPEED _IOW('T', 2, speed_t)

#endif
