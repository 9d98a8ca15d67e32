/* The floor for a ping exchange: reads one frame and writes the fixed reply,
   nothing else. */
#include <stdint.h>
#include <unistd.h>

static int read_full(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

int main(void) {
  unsigned char hdr[4];
  static unsigned char body[1 << 16];
  if (read_full(0, hdr, 4) != 0) return 0;
  uint32_t n = hdr[0] | (hdr[1] << 8) | (hdr[2] << 16) | ((uint32_t)hdr[3] << 24);
  if (n > sizeof body || read_full(0, body, n) != 0) return 1;
  static const char reply[] = "\x28\0\0\0{\"command\":\"ping\",\"responseData\":\"pong\"}";
  return write(1, reply, sizeof reply - 1) == (ssize_t)(sizeof reply - 1) ? 0 : 1;
}
