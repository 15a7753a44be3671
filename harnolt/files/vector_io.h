// Vector reads and writes (readv, pwritev ...) that the kernel may complete
// in part: where to go on from.
#ifndef HARNOLT_FILES_VECTOR_IO_H
#define HARNOLT_FILES_VECTOR_IO_H

#include <cstddef>

#include <sys/uio.h>

// After a vector call moved done bytes: the index of the first buffer not
// complete, the one moved in part trimmed to what is left of it.
inline int step_past(iovec *iov, int k, int n, std::size_t done) {
  for (; k < n && done >= iov[k].iov_len; ++k) done -= iov[k].iov_len;
  if (k < n) {
    iov[k].iov_base = static_cast<char *>(iov[k].iov_base) + done;
    iov[k].iov_len -= done;
  }
  return k;
}

#endif
