// harnolt: which cells of a terrain are visible from one cell.
#include <unistd.h>

#include "cli/view.h"
#include "dialogue/console.h"
#include "dialogue/dialogue.h"
#include "files/safe_file.h"
#include "nrutil.h"
#include "setup/run_state.h"

namespace {
Console *the_console = nullptr;
void console_key_wait() { the_console->key_wait(); }
}  // namespace

int main(int argc, char **argv) {
  // Before any other file is opened: a closed standard descriptor would be
  // taken by a result file, and our messages would land in it.
  reopen_closed_standard_descriptors();
  survive_broken_pipes_and_size_limits();
  // Arguments: the command line for scripts; none: the dialogue.
  if (argc > 1) return cli::run_command_line(argc, argv);

  static Console con(STDIN_FILENO, stdout, stderr);
  the_console = &con;
  nr_set_key_wait(console_key_wait);  // any key wait takes the dialogue's own input
  restore_terminal_and_remove_temporaries_on_signal();

  // Program-wide, as the grids are: they are never released and go back to
  // the system when the process ends.
  static RunState rs;
  opening(rs, con);
  lecture(rs, con);
  parameters(rs, con);
  treatment(rs, con);
  save(rs, con);
  return 0;
}
