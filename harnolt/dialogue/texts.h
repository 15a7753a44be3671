// Every text of the dialogue and of the result descriptor, each with its
// French, Spanish and English variants side by side.
#ifndef HARNOLT_DIALOGUE_TEXTS_H
#define HARNOLT_DIALOGUE_TEXTS_H

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "setup/status.h"

class Console;

struct Tri {
  const char *fr;  // idiom 1
  const char *es;  // idiom 2
  const char *en;  // idiom 3
};

// The variant of the language code, chosen by three separate tests (1, 2, 3):
// an unknown code gives the empty text.
std::string pick(const Tri &t, int idiom);
// The text with its "%d" and "%s" replaced by args, in order, in one scan (a
// value that holds a '%' is not scanned again).
std::string fill(std::string_view text, std::initializer_list<std::string_view> args);

std::string fill(std::string_view text, const std::vector<std::string> &args);

// Dialogue text in the run's language, on the console's output.
void say(Console &con, int idiom, const Tri &t, std::initializer_list<std::string_view> args = {});
// One of our own messages, on standard error; in all three languages while
// the language is not yet known.
void warn(Console &con, int idiom, const Tri &t, std::initializer_list<std::string_view> args = {});
// The same with the values of a status.
void say_args(Console &con, int idiom, const Tri &t, const std::vector<std::string> &args);
void warn_args(Console &con, int idiom, const Tri &t, const std::vector<std::string> &args);

// The message of a fault; its "%s" and "%d" stand for the status's values.
const Tri &fault_text(Fault f);

namespace txt {

// Input selection
extern const char *const language_menu;
extern const Tri folder_prompt, name_prompt, format_prompt;
extern const Tri missing_raster, missing_descr, rows_prompt, cols_prompt, pix_prompt1, pix_prompt2;
extern const Tri report_heading, report_rows, report_cols;
// Result naming
extern const Tri choice_heading, choice_0, choice_1, new_name_prompt;
// Observer and background
extern const Tri point_heading, row_prompt, col_prompt;
extern const Tri bg_1, bg_2, bg_3, bg_4;
// Sweep
extern const Tri sweep_heading, progress;
// Result descriptor trailer
extern const Tri trailer_heading, trailer_row, trailer_col, trailer_bg0, trailer_bg255;

// Messages of our own, for what the program refuses or cannot do.
extern const Tri end_of_input, bad_name, bad_folder, bad_size, no_memory, bad_point;
extern const Tri short_raster, cannot_create, cannot_write, cannot_read, not_regular, not_file_or_pipe;

}  // namespace txt

#endif
