// Files written crash-safe: each lives under a temporary name in the folder
// of its final name until it is complete, then is renamed into place. The
// temporaries alive are registered where a signal handler can reach them, so
// that an interrupted run removes them, and so is a terminal held in raw
// mode, so that the user gets it back as it was.
#ifndef HARNOLT_FILES_SAFE_FILE_H
#define HARNOLT_FILES_SAFE_FILE_H

#include <cstdio>
#include <string>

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

// A terminal switched to raw mode, and its mode before, to be restored on a
// signal; forgotten again once the caller has restored it.
void note_raw_terminal(int fd, const termios &saved);
void forget_raw_terminal();
// Gives the terminal back its mode if it is held raw; safe in a signal handler.
void restore_terminal();

// On an interrupt, a termination request or a hang-up: the terminal's mode
// is restored and the temporary files removed before the program ends by the
// same signal.
void restore_terminal_and_remove_temporaries_on_signal();

// A write to a closed pipe or past the file-size limit fails with its error
// instead of killing the program, so the failure is reported and cleaned up.
void survive_broken_pipes_and_size_limits();
// Standard input, output or error closed at start would be taken by the next
// file opened, which would then receive our messages: they get /dev/null.
void reopen_closed_standard_descriptors();

#endif
