// Where the files of a run live: the image root, the separator, and the tests
// that keep every path inside the image root.
#ifndef HARNOLT_SETUP_PATHS_H
#define HARNOLT_SETUP_PATHS_H

#include <string>

// The fixed image root. Written c:\images\ for users; on a POSIX host it is the
// folder images/ under the working directory.
std::string image_root();
// The separator put after the sub-folder.
char separator();

// The folder path of a sub-folder answer: root, sub-folder, separator.
// Backslashes in the answer stand for the host's separator.
std::string folder_path(const std::string &nomdir);

// A base name names a file inside the folder: no separator of either kind.
bool safe_base_name(const std::string &name);
// A sub-folder stays below the image root: not absolute, no ".." component.
bool safe_folder(const std::string &nomdir);

#endif
