#pragma once
#include <cstddef>
#include <string>

namespace ombra {

/// Where console messages go. The run writes code page 437 bytes; the sink
/// decides how they reach the screen. Tests substitute a capturing sink.
class Console {
 public:
  virtual ~Console() = default;
  /// Writes the bytes of one message; failures are ignored. `outside`, when
  /// not null, flags each byte that a conversion inserted from outside the
  /// program (a file name, a tag): its control bytes must not act.
  virtual void write(const char* data, size_t size, const char* outside) = 0;
};

/// The real console: standard error, so that a redirection catches it. Each
/// message is converted from code page 437 to UTF-8 and written with a
/// single unbuffered write.
class TerminalConsole : public Console {
 public:
  void write(const char* data, size_t size, const char* outside) override;

 private:
  std::string scratch_;
};

/// Writes `size` bytes to standard output as they are, with a single
/// unbuffered write (a short one completed; a failure ignored). Standard
/// output carries the echo of the command line and the few lines that
/// follow it there, apart from the console.
void write_standard_output(const char* data, size_t size);

}  // namespace ombra
