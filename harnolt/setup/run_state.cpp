/*
 * Releases a run's streams first, then its temporary files.
 */
#include "setup/run_state.h"

#include "files/safe_file.h"

namespace {

// Nulling the caller's pointer keeps a repeated call from closing twice.
void close_quietly(std::FILE *&f) {
  if (f != nullptr) std::fclose(f);
  f = nullptr;
}

}  // namespace

void close_run(RunState &rs) {
  close_quietly(rs.f1);
  close_quietly(rs.f1d);
  close_quietly(rs.f2);
  close_quietly(rs.f2d);
  discard_file(rs.tmp_descr1);
  discard_file(rs.tmp_im2);
  discard_file(rs.tmp_descr2);
}
