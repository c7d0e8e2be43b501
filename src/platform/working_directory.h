#pragma once
#include <string>

namespace ombra {

/// True when `path` names an existing directory (a link to one included).
bool names_directory(const char* path);

/// The directory the run was started in, kept open once the run has
/// changed into its working directory, so that the names of files given on
/// the command line are still found where the caller meant them.
class StartDirectory {
 public:
  StartDirectory() = default;
  ~StartDirectory();
  StartDirectory(const StartDirectory&) = delete;
  StartDirectory& operator=(const StartDirectory&) = delete;

  /// Keeps the current directory; false with errno set when it cannot.
  bool keep();
  /// The directory to take relative names from: the kept one, or the
  /// current directory while none is kept.
  int fd() const;

 private:
  int fd_ = -1;
};

/// Makes `path` the current directory; false with errno set when it cannot.
bool change_directory(const char* path);

/// The current directory's absolute name, or "." when it cannot be had.
std::string current_directory();

/// Opens `path` for reading, a relative one taken from the directory
/// `dir_fd`. A directory is refused (EISDIR). -1 with errno set on failure.
int open_named_file(int dir_fd, const char* path);

}  // namespace ombra
