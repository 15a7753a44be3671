// harnolt: which cells of a terrain are visible from one cell.
#include <unistd.h>

#include "../LIB/nrutil.h"
#include "console.h"
#include "dialogue.h"
#include "raster_files.h"
#include "run_state.h"
#include "visibility.h"

namespace {
Console *the_console = nullptr;
void console_key_wait() { the_console->key_wait(); }
}  // namespace

int main() {
  Console con(STDIN_FILENO, stdout, stderr);
  the_console = &con;
  nr_set_key_wait(console_key_wait);  // any key wait takes the dialogue's own input

  // Program-wide, like the grids it holds: they are never released and stay
  // reachable until the process ends, after main has returned too.
  static RunState rs;
  opening(rs, con);
  lecture(rs, con);
  parameters(rs, con);
  treatment(rs, con);
  save(rs, con);
  return 0;
}
