#pragma once
#include <cstddef>
#include <string>

namespace ombra {

/// Where console messages go. The run writes code page 437 bytes; the sink
/// decides how they reach the screen. Tests substitute a capturing sink.
class Console {
 public:
  virtual ~Console() = default;
  /// Writes the bytes of one message; failures are ignored.
  virtual void write(const char* data, size_t size) = 0;
};

/// The real console: the controlling terminal when there is one, else
/// standard error. Each message is converted from code page 437 to UTF-8 and
/// written with a single unbuffered write.
class TerminalConsole : public Console {
 public:
  TerminalConsole();
  ~TerminalConsole() override;
  void write(const char* data, size_t size) override;

 private:
  int fd_;
  bool owns_fd_;
  std::string scratch_;
};

}  // namespace ombra
