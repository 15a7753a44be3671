/*
 * Ends a failed run with status 1, after closing its open files and removing the temporaries whose
 * paths are still set.
 */
#include "run_state.h"

#include <cstdlib>

namespace {

void close_quietly(std::FILE *&f) {
  if (f != nullptr) std::fclose(f);
  f = nullptr;
}

void remove_quietly(std::string &path) {
  if (!path.empty()) std::remove(path.c_str());
  path.clear();
}

}  // namespace

[[noreturn]] void abandon_run(RunState &rs) {
  close_quietly(rs.f1);
  close_quietly(rs.f1d);
  close_quietly(rs.f2);
  close_quietly(rs.f2d);
  // Empty once commit_file has succeeded, so finished files stay.
  remove_quietly(rs.tmp_descr1);
  remove_quietly(rs.tmp_im2);
  remove_quietly(rs.tmp_descr2);
  std::fflush(stdout);
  std::exit(1);
}
