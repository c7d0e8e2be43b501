#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "files.h"
#include "platform/directory.h"

namespace ombra::testkit {

/// A Directory opened on a fresh temporary directory, for the tests of the
/// directory and of its background work.
class DirectoryFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d.open(tmp.path().c_str())); }
  /// Lists the directory so that the name table sees what the test made.
  void relist() {
    std::vector<DirListing> entries;
    ASSERT_TRUE(d.list(entries));
  }
  testlib::TempDir tmp;
  Directory d;
};

}  // namespace ombra::testkit
