#pragma once
#include <string>

namespace ombra {

/// True for the extension of an ARCmail bundle, without its full stop: a
/// day of the week (MO TU WE TH FR SA SU) and one letter or digit, any case.
bool is_bundle_extension(const char* ext);

/// True for a file name whose extension is a bundle's, with a base before it.
bool is_bundle_name(const std::string& name);

}  // namespace ombra
