/*
 * Asks for the settings of a viewshed run on the console and keeps them in the shared RunState.
 * The opening step settles the language, the DEM, the result names and the grids, and it must come
 * before the parameters step, whose range test uses the grid size found there. Questions pass
 * through small helpers that repeat until they get a usable reply and end the run when the input
 * ends, so the steps handle only real answers. A failure prints its message in the chosen language
 * before the run is abandoned.
 */
#include "dialogue.h"

#include <string>

#include "../LIB/nrutil.h"
#include "paths.h"
#include "raster_files.h"
#include "texts.h"

namespace {

[[noreturn]] void end_of_input(RunState &rs, Console &con) {
  warn(con, rs.idiom, txt::end_of_input);
  abandon_run(rs);
}

// Prints the question, reads a number; a word that is no number is dropped
// and the question comes again. The end of the input ends the run.
template <class Ask>
int ask_int(RunState &rs, Console &con, Ask ask) {
  // Returns any 32-bit number, so range checks belong to the caller. An answer of "12abc" gives 12
  // and leaves "abc" unread; the next number question meets it, drops it and is printed a second
  // time.
  for (;;) {
    ask();
    int v = 0;
    switch (con.read_int(v)) {
      case ReadStatus::Ok:
        return v;
      case ReadStatus::NotNumber:
        continue;
      case ReadStatus::End:
        end_of_input(rs, con);
    }
  }
}

std::string ask_word(RunState &rs, Console &con) {
  // A word ends at the first blank: "my dem" gives "my" here and leaves "dem" as the answer to the
  // next question.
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

// n must not be negative, as the cast would turn it into a huge length.
std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Takes a plain pointer so that grids of different cell types share one test.
void check_grid(RunState &rs, Console &con, const void *grid) {
  if (grid != nullptr) return;
  warn(con, rs.idiom, txt::no_memory, {std::to_string(rs.nb_lig), std::to_string(rs.nb_col)});
  abandon_run(rs);
}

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
  std::string nomfic = rep == 0 ? nomfic1 : ask_base_name(rs, con, txt::new_name_prompt);

  // The DEM names end in "_m2.raw" or "_m4.raw", so even with the same base name the result cannot
  // replace the DEM.
  rs.nomim2 = folder + nomfic + "_harnolt.raw";
  rs.nomdescr2 = folder + nomfic + "_harnolt.txt";
  create_result_files(rs, con);

  rs.val = 1;
  rs.min_al = 0;
  rs.max_al = 255;
  write_result_header(rs, con);

  rs.tab = ucmatrice(rs.nb_col, rs.nb_lig);
  check_grid(rs, con, rs.tab);
  rs.itab = imatrice(rs.nb_col, rs.nb_lig);
  check_grid(rs, con, rs.itab);
  // Only format 0, with two bytes per cell, gets this extra grid; for other formats rs.itab2 is
  // not set here.
  if (rs.itype == 0) {
    rs.itab2 = usmatrice(rs.nb_col, rs.nb_lig);
    check_grid(rs, con, rs.itab2);
  }
}

}  // namespace

// Each framed line is 60 characters between two stars, matching the rows of 62: 24 + 7 + 29 for
// the title, 44 + 12 + 4 for the lines below. A changed text needs its padding changed too.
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

  const std::string stem = folder + nomfic1;
  // Any answer but 0 selects the "_m4" files, not just 1.
  rs.nomim1 = stem + (rs.itype == 0 ? "_m2.raw" : "_m4.raw");
  const std::string &nomim1 = rs.nomim1;
  rs.nomdescr1 = stem + (rs.itype == 0 ? "_m2.txt" : "_m4.txt");

  rs.f1 = std::fopen(nomim1.c_str(), "rb");
  if (rs.f1 == nullptr) {
    say(con, rs.idiom, txt::missing_raster, {nomim1});
    con.key_wait();
    abandon_run(rs);
  }

  // A descriptor that opens supplies the dimensions; otherwise they are typed in and a new
  // descriptor is written from them.
  if (std::FILE *d = std::fopen(rs.nomdescr1.c_str(), "r")) {
    rs.f1d = d;
    read_dem_descriptor(rs);
    rs.descr_OK = true;
    std::fclose(rs.f1d);
    // Cleared so that the closed file is not taken for an open one.
    rs.f1d = nullptr;
  } else {
    say(con, rs.idiom, txt::missing_descr, {rs.nomdescr1});
    rs.descr_OK = false;
    start_dem_descriptor(rs, con);
    rs.nb_lig = ask_int(rs, con, [&] { say(con, rs.idiom, txt::rows_prompt); });
    rs.nb_col = ask_int(rs, con, [&] { say(con, rs.idiom, txt::cols_prompt); });
    // Bytes per cell only for the two formats the prompt offers; any other
    // answer records 0 (the cells are still read as 32-bit ones).
    rs.val = 0;
    if (rs.itype == 0) rs.val = 2;
    if (rs.itype == 1) rs.val = 4;
    write_descriptor_lines(rs, con, rs.f1d, rs.tmp_descr1, {rs.nb_lig, rs.nb_col, rs.val});
    rs.pix_size = ask_int(rs, con, [&] { say(con, rs.idiom, txt::pix_prompt1); });
  }
  if (rs.pix_size == 0) rs.pix_size = ask_int(rs, con, [&] { say(con, rs.idiom, txt::pix_prompt2); });

  say(con, rs.idiom, txt::report_heading);
  say(con, rs.idiom, txt::report_rows, {std::to_string(rs.nb_lig)});
  say(con, rs.idiom, txt::report_cols, {std::to_string(rs.nb_col)});
  // Tested after the report, so the user sees the refused sizes, and before the grids are
  // allocated from them.
  if (rs.nb_lig <= 0 || rs.nb_col <= 0) {
    warn(con, rs.idiom, txt::bad_size);
    abandon_run(rs);
  }

  set_up_result(rs, con, folder, nomfic1);
}

void parameters(RunState &rs, Console &con) {
  for (;;) {
    say(con, rs.idiom, txt::point_heading);
    rs.i_start = ask_int(rs, con, [&] { say(con, rs.idiom, txt::row_prompt); });
    rs.j_start = ask_int(rs, con, [&] { say(con, rs.idiom, txt::col_prompt); });
    // Indexes count from 0: with 200 rows the last valid one is 199, the limit the warning prints.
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
