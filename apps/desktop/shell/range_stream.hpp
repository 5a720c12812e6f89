// A GInputStream over one byte range of an open file, read with pread so a large file is streamed,
// never read whole. Takes ownership of the descriptor.
#pragma once

#include <cstdint>

typedef struct _GInputStream GInputStream;

namespace kivo::shell {

GInputStream* range_stream_new(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace kivo::shell
