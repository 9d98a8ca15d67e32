// Plain reads and writes on file descriptors, with failures as values.
// Interrupted calls are retried. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::io {

// One read of up to `n` bytes; 0 means end of input.
Result<std::size_t> ReadSome(int fd, void* buf, std::size_t n);
// Reads until `n` bytes arrived or input ended; returns how many arrived.
Result<std::size_t> ReadFull(int fd, void* buf, std::size_t n);
// Writes every byte or fails.
Error WriteAll(int fd, std::string_view data);
// Reads everything until end of input.
Result<std::string> ReadAll(int fd);

// Closes `fd` when open and marks it closed.
void CloseFd(int& fd);
// A pipe whose two ends are close-on-exec and non-blocking.
Error MakeWakePipe(int& read_end, int& write_end);
// Writes one byte without blocking (a full pipe is already readable).
void Poke(int fd);

}  // namespace qv::io
