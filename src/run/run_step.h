#pragma once
#include <optional>

#include "run/exit_code.h"

namespace ombra {

/// What a step of the run reports: the run goes on, or it ends here with
/// exit_code(). True when it goes on.
class [[nodiscard]] RunStep {
 public:
  static RunStep go_on() { return RunStep(std::nullopt); }
  static RunStep end_with(ExitCode code) { return RunStep(code); }

  explicit operator bool() const { return !code_; }
  /// The code the run ends with; kExitSuccess while it goes on.
  ExitCode exit_code() const { return code_.value_or(kExitSuccess); }

 private:
  explicit RunStep(std::optional<ExitCode> code) : code_(code) {}
  std::optional<ExitCode> code_;
};

}  // namespace ombra
