/*
 * Drives a whole interactive run: it asks the questions, loads the DEM, runs the viewshed engine
 * and saves the result. The steps share one RunState and build on each other: opening provides the
 * files and grids, lecture loads the DEM, parameters sets the observation cell and background,
 * treatment computes, and save writes the result with its trailer. Setup functions report through
 * a Status, and a failed one is turned into a message and the end of the process, so each step
 * continues only after success.
 */
#include "dialogue/dialogue.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "dialogue/texts.h"
#include "engine/viewshed.h"
#include "setup/paths.h"
#include "setup/setup.h"

namespace {

// Ends the run as a failure: every open file closed, the temporary files
// removed, status 1. The caller has printed the message.
[[noreturn]] void end_run(RunState &rs) {
  // std::exit does not unwind the stack, so destructors of the callers' locals do not run; what rs
  // holds has to be released here first.
  close_run(rs);
  std::fflush(stdout);
  std::exit(1);
}

// Returns only when the status is ok, so the code after a call can rely on the step having
// succeeded.
void check(RunState &rs, Console &con, const Status &s) {
  if (!s.ok()) abandon_run(rs, con, s);
}

[[noreturn]] void end_of_input(RunState &rs, Console &con) {
  warn(con, rs.idiom, txt::end_of_input);
  end_run(rs);
}

// Prints the question, reads a number; a word that is no number is dropped
// and the question comes again. The end of the input ends the run.
template <class Ask>
int ask_int(RunState &rs, Console &con, Ask ask) {
  for (;;) {
    ask();
    int v = 0;
    switch (con.read_int(v)) {
      case ReadStatus::Ok:
        return v;
      case ReadStatus::NotNumber:
        // Restarts the for loop, not the switch, which prints the question again.
        continue;
      case ReadStatus::End:
        end_of_input(rs, con);
    }
  }
}

std::string ask_word(RunState &rs, Console &con) {
  std::string w;
  if (con.read_word(w) == ReadStatus::End) end_of_input(rs, con);
  return w;
}

// A base name asked with its prompt until it names a file inside the folder.
std::string ask_base_name(RunState &rs, Console &con, const Tri &prompt) {
  for (;;) {
    say(con, rs.idiom, prompt);
    std::string name = ask_word(rs, con);
    if (safe_base_name(name)) return name;
    warn(con, rs.idiom, txt::bad_name);
  }
}

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Result naming, result files and grids.
void set_up_result(RunState &rs, Console &con, const std::string &folder, const std::string &nomfic1) {
  int rep = 0;
  for (;;) {
    rep = ask_int(rs, con, [&] {
      say(con, rs.idiom, txt::choice_heading);
      say(con, rs.idiom, txt::choice_0, {nomfic1});
      say(con, rs.idiom, txt::choice_1);
    });
    if (rep == 0 || rep == 1) break;
  }
  const std::string nomfic = rep == 0 ? nomfic1 : ask_base_name(rs, con, txt::new_name_prompt);
  // A result file that cannot be created ends the run before memory is taken for the grids.
  check(rs, con, create_result_files(rs, folder, nomfic));
  check(rs, con, allocate_grids(rs));
}

}  // namespace

[[noreturn]] void abandon_run(RunState &rs, Console &con, const Status &why) {
  if (why.fault == Fault::MissingRaster) {
    // The one failure the dialogue reports on its own output, then waits.
    say_args(con, rs.idiom, txt::missing_raster, why.args);
    con.key_wait();
  } else {
    warn_args(con, rs.idiom, fault_text(why.fault), why.args);
  }
  end_run(rs);
}

// The frame is 62 stars wide, so every inner line must fill 60 characters: 24 + 7 + 29 for the
// title and 44 + 12 + 4 for the two lines under it.
std::string banner() {
  const std::string stars = repeat('*', 62);
  const std::string empty = "\n\t*" + repeat(' ', 60) + "*";
  std::string b = "\n\n\t" + stars;
  b += empty;
  b += "\n\t*" + repeat(' ', 24) + "HARNOLT" + repeat(' ', 29) + "*";
  for (int k = 0; k < 4; ++k) b += empty;
  b += "\n\t*" + repeat(' ', 44) + "harnolt team" + repeat(' ', 4) + "*";
  b += "\n\t*" + repeat(' ', 44) + "(2026-12-18)" + repeat(' ', 4) + "*";
  b += empty + empty;
  b += "\n\t" + stars;
  return b;
}

void opening(RunState &rs, Console &con) {
  con.print(banner());
  for (;;) {
    // Printed directly rather than through say, because no language has been chosen yet.
    rs.idiom = ask_int(rs, con, [&] { con.print(txt::language_menu); });
    if (rs.idiom >= 1 && rs.idiom <= 3) break;
  }

  std::string nomdir;
  for (;;) {
    say(con, rs.idiom, txt::folder_prompt);
    nomdir = ask_word(rs, con);
    if (safe_folder(nomdir)) break;
    warn(con, rs.idiom, txt::bad_folder);
  }
  const std::string folder = folder_path(nomdir);
  const std::string nomfic1 = ask_base_name(rs, con, txt::name_prompt);
  rs.itype = ask_int(rs, con, [&] { say(con, rs.idiom, txt::format_prompt); });

  name_dem_files(rs, folder, nomfic1);
  check(rs, con, open_dem_raster(rs));

  // A missing descriptor is not a failure: the status stays ok, found stays false and the
  // dimensions are asked for instead.
  bool found = false;
  check(rs, con, read_dem_descriptor(rs, found));
  if (!found) {
    say(con, rs.idiom, txt::missing_descr, {rs.nomdescr1});
    check(rs, con, start_dem_descriptor(rs));
    rs.nb_lig = ask_int(rs, con, [&] { say(con, rs.idiom, txt::rows_prompt); });
    rs.nb_col = ask_int(rs, con, [&] { say(con, rs.idiom, txt::cols_prompt); });
    // The head is written once the rows and columns are known, before the pixel size is asked.
    check(rs, con, write_dem_descriptor_head(rs));
    rs.pix_size = ask_int(rs, con, [&] { say(con, rs.idiom, txt::pix_prompt1); });
  }
  // A pixel size of 0 counts as not given, whether it came from the descriptor or from the
  // question above.
  if (rs.pix_size == 0) rs.pix_size = ask_int(rs, con, [&] { say(con, rs.idiom, txt::pix_prompt2); });

  say(con, rs.idiom, txt::report_heading);
  say(con, rs.idiom, txt::report_rows, {std::to_string(rs.nb_lig)});
  say(con, rs.idiom, txt::report_cols, {std::to_string(rs.nb_col)});
  // Both checks come before set_up_result, so a refused DEM creates no result files and allocates
  // no grids.
  check(rs, con, check_dimensions(rs));
  check(rs, con, check_raster_length(rs));

  set_up_result(rs, con, folder, nomfic1);
}

void lecture(RunState &rs, Console &con) {
  rs.mind = 10000000;
  rs.maxd = 0;
  con.print("\n\n");
  check(rs, con, load_dem(rs));
}

void parameters(RunState &rs, Console &con) {
  for (;;) {
    say(con, rs.idiom, txt::point_heading);
    rs.i_start = ask_int(rs, con, [&] { say(con, rs.idiom, txt::row_prompt); });
    rs.j_start = ask_int(rs, con, [&] { say(con, rs.idiom, txt::col_prompt); });
    // Valid indexes run from 0 to the size minus one: with 300 columns, 299 is accepted and 300
    // asks for both row and column again.
    if (rs.i_start >= 0 && rs.i_start < rs.nb_lig && rs.j_start >= 0 && rs.j_start < rs.nb_col) break;
    warn(con, rs.idiom, txt::bad_point, {std::to_string(rs.nb_lig - 1), std::to_string(rs.nb_col - 1)});
  }
  for (;;) {
    rs.BG = ask_int(rs, con, [&] {
      say(con, rs.idiom, txt::bg_1);
      say(con, rs.idiom, txt::bg_2);
      say(con, rs.idiom, txt::bg_3);
      say(con, rs.idiom, txt::bg_4);
    });
    if (rs.BG == 0 || rs.BG == 1) break;
  }
}

void treatment(RunState &rs, Console &con) { treatment(rs, con, harnolt::hardware_threads()); }

// Returns the count that the engine stores in handled; the overload above drops it.
std::uint64_t treatment(RunState &rs, Console &con, unsigned threads) {
  say(con, rs.idiom, txt::sweep_heading);
  // The engine works on views of the run's own grids.
  harnolt::TerrainView view;
  // No cells are copied: the engine reads the rows of rs.itab in place, so they must hold 32-bit
  // integers, as the type below declares.
  view.row_pointers = reinterpret_cast<const void *const *>(rs.itab);
  view.type = harnolt::CellType::int32;
  view.rows = rs.nb_lig;
  view.cols = rs.nb_col;
  const harnolt::Terrain terrain(view);
  harnolt::ResultView out;
  // The engine writes its result straight into the run's own grid.
  out.row_pointers = rs.tab;
  harnolt::Options opt;
  opt.method = harnolt::Method::walk;
  opt.threads = threads;
  // Every row comes as share i / nb_lig, in order; a line every 100 rows.
  opt.progress = [&](double share) {
    // The share is a rounded fraction, so multiplying back can land just under the row number;
    // rounding to the nearest keeps row 100 of 300 from becoming 99.
    const long i = std::lround(share * rs.nb_lig);
    // With 300 rows this prints at 100 and 200, but not at 0 or 300.
    if (i > 0 && i < rs.nb_lig && i % 100 == 0) say(con, rs.idiom, txt::progress, {std::to_string(i)});
    return true;
  };
  // Finished rows are handed over during the sweep. The casts lose nothing, since row numbers are
  // bounded by nb_lig, itself an int.
  opt.final_rows = [&rs](std::int64_t top, std::int64_t bottom) {
    write_final_rows(rs, static_cast<int>(top), static_cast<int>(bottom));
  };
  std::uint64_t handled = 0;
  const harnolt::Status s = harnolt::viewshed(terrain, harnolt::Observer{rs.i_start, rs.j_start}, opt, out, handled);
  // The engine has its own Status type, so running out of memory is translated into the setup
  // fault, with the grid size as the message's arguments.
  if (s == harnolt::Status::out_of_memory)
    abandon_run(rs, con, Status(Fault::NoMemory, {std::to_string(rs.nb_lig), std::to_string(rs.nb_col)}));
  return handled;
}

void save(RunState &rs, Console &con) {
  std::string trailer = pick(txt::trailer_heading, rs.idiom);
  trailer += fill(pick(txt::trailer_row, rs.idiom), {std::to_string(rs.i_start)});
  trailer += fill(pick(txt::trailer_col, rs.idiom), {std::to_string(rs.j_start)});
  // The parameters step accepts only 0 or 1, so exactly one background line joins the trailer.
  if (rs.BG == 0) trailer += pick(txt::trailer_bg0, rs.idiom);
  if (rs.BG == 1) trailer += pick(txt::trailer_bg255, rs.idiom);
  check(rs, con, write_result(rs, trailer));
}
