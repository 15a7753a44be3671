#include "files/cell_format.h"

#include "files/token_reader.h"

int read_descriptor_fields(int fd, std::initializer_list<int *> fields) {
  TokenReader text(fd);
  int n = 0;
  for (int *field : fields) {
    int v = 0;
    if (text.read_int(v) != ReadStatus::Ok) break;
    *field = v;
    ++n;
  }
  return n;
}

bool write_descriptor_lines(std::FILE *f, std::initializer_list<int> values) {
  for (int v : values)
    if (std::fprintf(f, "%d\n", v) < 0) return false;
  return true;
}
