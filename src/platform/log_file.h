#pragma once
#include <cstddef>
#include <string>

namespace ombra {

/// A log that runs append to, in the style mail tossers and mailers log:
/// each line "M DD Mon HH:MM:SS [pid] text" (M a mark of its kind: '!', '?'
/// or '+'), one write to a file opened for
/// appending, so that runs and other programs sharing the file never mix
/// their lines. Write failures are ignored, as the console's are.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  /// How opening a log ended.
  enum class Opened { kOpened, kFailed, kNotRegular };
  /// Opens (creating it when absent) `path`, a relative one taken from the
  /// directory `dir_fd`. Only a regular file is a log: a FIFO or a device
  /// is refused at once, never waited on. kFailed with errno set when it
  /// cannot be opened.
  Opened open(int dir_fd, const char* path);
  bool is_open() const { return fd_ >= 0; }
  /// Appends one line: `mark`, the time stamp, the process id, `text`
  /// (UTF-8, no line end) and LF.
  void write_line(char mark, const char* text, size_t size);

 private:
  int fd_ = -1;
  std::string scratch_;
};

/// The mark, time stamp and process id that begin a log line written now,
/// with the blank after them: "+ 22 Dec 07:10:00 [1234] ".
std::string log_line_prefix(char mark);

}  // namespace ombra
