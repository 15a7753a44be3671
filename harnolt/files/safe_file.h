// Files written crash-safe: each lives under a temporary name in the folder
// of its final name until it is complete, then is renamed into place. The
// temporaries alive are registered where a signal handler can reach them, so
// that an interrupted run removes them, and so is a terminal held in raw
// mode, so that the user gets it back as it was.
#ifndef HARNOLT_FILES_SAFE_FILE_H
#define HARNOLT_FILES_SAFE_FILE_H

#include <cstdio>
#include <string>
#include <vector>

#include <termios.h>

// A file being written under a temporary name beside final_path; the name is
// stored in tmp_path. Returns null (errno set) when it cannot be created,
// also when a folder stands in the way of the final name.
std::FILE *create_beside(const std::string &final_path, std::string &tmp_path, const char *mode);
// For a writer that opens its file by name (a raster library): an empty
// file made beside final_path to hold a temporary name, registered like the
// others. Returns false (errno set) when it cannot be made.
bool reserve_beside(const std::string &final_path, std::string &tmp_path);
// Flushes the file to disk and closes it; false when any of it failed.
bool finish_file(std::FILE *&f);
// Puts the finished temporary file under its final name.
bool commit_file(std::string &tmp_path, const std::string &final_path);
// Puts two finished temporary files under their final names as a pair: runs
// that commit into the same folder take turns, so the last pair put in
// place comes from one run, and when the second rename fails the first
// final name gets back what it held before (or nothing, if it held nothing).
// Signals wait until the pair is in place. second_failed tells which name to
// report on failure.
bool commit_pair(std::string &tmp_first, const std::string &final_first, std::string &tmp_second,
                 const std::string &final_second, bool &second_failed);
// Removes a temporary file that will not be finished.
void discard_file(std::string &tmp_path);

// For a writer that makes files of its own beside the one it is given (a
// raster library's side files): a folder made beside final_path, in which
// the files are written under the names they will have, registered so that
// a signal empties and removes it. Returns false (errno set) when it cannot
// be made.
bool make_temporary_folder(const std::string &final_path, std::string &folder);
// Removes the folder and every file in it.
void discard_folder(std::string &folder);
// The regular files in the folder, sorted; false (errno set) when it cannot
// be read.
bool files_in_folder(const std::string &folder, std::vector<std::string> &names);

// How a set of finished files went in place.
struct SetCommit {
  int error = 0;      // 0: in place; else errno (EEXIST: a name was taken meanwhile)
  std::string which;  // the file name the error concerns
};
// Puts the files `names` of a finished temporary folder under the same names
// in dest_dir ("" for the working folder, else ending in '/') as one unit:
// the data is synced first; runs that commit into the same folder take
// turns; without replace no existing name is ever replaced (the set is taken
// back when one appeared meanwhile); with it the earlier files under those
// names, and the names in earlier_extra (files of the earlier result the new
// set does not have), are kept until every new file is in place and are put
// back when one cannot be. Signals wait until the set is in place.
SetCommit commit_set(const std::string &folder, const std::string &dest_dir, const std::vector<std::string> &names,
                     bool replace, const std::vector<std::string> &earlier_extra);

// A terminal switched to raw mode, and its mode before, to be restored on a
// signal; forgotten again once the caller has restored it.
void note_raw_terminal(int fd, const termios &saved);
void forget_raw_terminal();
// Gives the terminal back its mode if it is held raw; safe in a signal handler.
void restore_terminal();

// On an interrupt, a termination request, a hang-up, a quit, an abort or a
// crash (a bad memory access, a bus error, a floating-point or illegal
// instruction trap): the terminal's mode is restored and the temporary files
// and folders removed before the program ends by the same signal.
void restore_terminal_and_remove_temporaries_on_signal();

// Gives the terminal back its mode, removes the temporary files and folders
// and ends the process at once with this status: for a failure that cannot
// be returned from (a library that would abort). Safe on any thread.
[[noreturn]] void end_now(int status);

// A write to a closed pipe or past the file-size limit fails with its error
// instead of killing the program, so the failure is reported and cleaned up.
void survive_broken_pipes_and_size_limits();
// Standard input, output or error closed at start would be taken by the next
// file opened, which would then receive our messages: they get /dev/null.
void reopen_closed_standard_descriptors();

#endif
