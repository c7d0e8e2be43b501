#pragma once
// ARCmail bundles for the tests, written with libarchive's writer.
#include <string>
#include <vector>

namespace testlib {

/// One member of a bundle: a file with `data`, or a symbolic link to
/// `data`, or a directory; `name` is stored exactly as given.
struct BundleMember {
  enum class Kind { kFile, kSymlink, kDirectory };
  std::string name;
  std::string data;
  Kind kind = Kind::kFile;
};

/// A ZIP archive of `members`, deflated. With `passphrase`, the members'
/// data is encrypted (traditional PKWARE encryption).
std::string make_zip(const std::vector<BundleMember>& members, const std::string& passphrase = "");

/// An archive of regular files `members` in the format libarchive names
/// `format` ("ustar", "7zip", "cpio", "zip" …), through the compression
/// filter `filter` ("gzip" …) when one is given, unpadded.
std::string make_archive(const std::string& format, const std::vector<BundleMember>& members,
                         const std::string& filter = "");

/// A ZIP archive of `packets` named p0.pkt, p1.pkt … in order.
std::string make_bundle(const std::vector<std::string>& packets);

}  // namespace testlib

namespace testlib {

/// The data of every regular member of the ZIP archive `zip`, in order;
/// false when it cannot be read whole.
bool read_zip(const std::string& zip, std::vector<std::string>* members);

}  // namespace testlib
