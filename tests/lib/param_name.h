#pragma once
// Readable names for the cases of parameterised test suites.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace testlib {

/// A test name of the letters and digits of a text, every other run of
/// bytes one underscore ("Europe/Berlin" -> "Europe_Berlin"); "empty" for a
/// text without any.
inline std::string readable_name(std::string_view text) {
  std::string name;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      name += c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "empty" : name;
}

/// The case's position and a readable form of a text describing it, for
/// values that may repeat or say little on their own.
inline std::string numbered_name(size_t index, std::string_view text) {
  return std::to_string(index) + "_" + readable_name(text);
}

/// Name generator for cases that carry their own `name`.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return readable_name(info.param.name);
  }
};

}  // namespace testlib
