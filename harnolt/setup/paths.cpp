/*
 * Builds folder paths under the image root and tests the names they are built from; folder_path
 * itself checks nothing, so safe_folder has to pass first.
 */
#include "setup/paths.h"

#ifdef _WIN32
std::string image_root() { return "c:\\images\\"; }
char separator() { return '\\'; }
#else
std::string image_root() { return "images/"; }
char separator() { return '/'; }
#endif

std::string folder_path(const std::string &nomdir) {
  std::string dir = nomdir;
  for (char &c : dir)
    if (c == '\\' || c == '/') c = separator();
  return image_root() + dir + separator();
}

// The length 3 makes the NUL one of the refused characters.
bool safe_base_name(const std::string &name) { return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos; }

bool safe_folder(const std::string &nomdir) {
  if (nomdir.empty() || nomdir.find('\0') != std::string::npos) return false;
  if (nomdir[0] == '/' || nomdir[0] == '\\') return false;
#ifdef _WIN32
  if (nomdir.find(':') != std::string::npos) return false;  // a drive letter or stream name
#endif
  std::size_t start = 0;
  while (start <= nomdir.size()) {
    std::size_t end = nomdir.find_first_of("/\\", start);
    if (end == std::string::npos) end = nomdir.size();
    // Whole components are compared: "a/../b" is refused, "a..b" passes.
    if (nomdir.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}
