#include "platform/state_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files.h"

namespace ombra {
namespace {

TEST(StateDirectory, NamesOfItsOwnInsideTheInbound) {
  for (const char* yes : {"ombra.d", "ombra.d.1", "ombra.d.42"}) EXPECT_TRUE(is_state_directory_name(yes)) << yes;
  for (const char* no : {"ombra.d.", "ombra.d.x", "OMBRA.D", "ombra.d123", "xombra.d", "ombra.d.1/"})
    EXPECT_FALSE(is_state_directory_name(no)) << no;
}

// Two inbounds never share a directory of a named state directory: the
// escape can be read back, and a path too long for a name is hashed.
TEST(StateDirectory, InboundKeysAreUnambiguous) {
  EXPECT_EQ(inbound_key("/var/spool/ftn/inb"), "%2Fvar%2Fspool%2Fftn%2Finb");
  EXPECT_EQ(inbound_key("/a%2Fb"), "%2Fa%252Fb");
  EXPECT_NE(inbound_key("/a%2Fb"), inbound_key("/a/b"));
  const std::string deep = "/" + std::string(300, 'x');
  const std::string key = inbound_key(deep);
  EXPECT_EQ(key.size(), 17u);
  EXPECT_EQ(key[0], '#');
  EXPECT_NE(key, inbound_key(deep + "y"));
}

std::string mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  char text[8];
  std::snprintf(text, sizeof text, "%03o", st.st_mode & 0777);
  return text;
}

// ombra.d is made at the first need, 0700; what else bears a name is passed
// over, and every usable one is read back for recovery.
TEST(StateDirectory, MadeAtFirstNeedPastWhatElseBearsTheName) {
  testlib::TempDir inbound;
  inbound.write("ombra.d", "a file a remote sent");
  ASSERT_EQ(::mkdir(inbound.file("ombra.d.1").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(inbound.file("ombra.d.1").c_str(), 0755), 0);  // others may enter
  const int fd = ::open(inbound.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  {
    StateDirectory state;
    state.use_inbound(fd);
    EXPECT_EQ(state.open_existing(), 0u);
    EXPECT_EQ(mode_of(inbound.file("ombra.d.2")), "none");  // nothing made before it is needed
    const int dir = state.ready();
    ASSERT_GE(dir, 0);
    EXPECT_EQ(mode_of(inbound.file("ombra.d.2")), "700");
    const int record = state.create_file(dir, "AAAA0001.jnl");
    ASSERT_GE(record, 0);
    ::close(record);
  }
  {
    StateDirectory state;
    state.use_inbound(fd);
    ASSERT_EQ(state.open_existing(), 1u);
    EXPECT_EQ(state.files(0), std::vector<std::string>{"AAAA0001.jnl"});
    ASSERT_TRUE(state.remove_file(state.existing_fd(0), "AAAA0001.jnl"));
    state.remove_empty();
  }
  EXPECT_EQ(mode_of(inbound.file("ombra.d.2")), "none");
  EXPECT_EQ(inbound.read("ombra.d"), "a file a remote sent");
  EXPECT_EQ(mode_of(inbound.file("ombra.d.1")), "755");
  ::close(fd);
}

// A directory known by a hash says which inbound it serves; one that says
// another is not this inbound's.
TEST(StateDirectory, HashedKeyKeepsItsInboundsPath) {
  testlib::TempDir named;
  const std::string deep = "/" + std::string(300, 'x');
  const std::string key = inbound_key(deep);
  ASSERT_EQ(::mkdir(named.file(key).c_str(), 0700), 0);
  named.write(key + "/inbound", "/another/inbound");
  StateDirectory state;
  ASSERT_TRUE(state.use_named(AT_FDCWD, named.path().c_str(), deep));
  EXPECT_EQ(state.open_existing(), 0u);
  ASSERT_GE(state.ready(), 0);
  EXPECT_EQ(named.read(key + ".1/inbound"), deep);
  EXPECT_EQ(named.read(key + "/inbound"), "/another/inbound");
}

}  // namespace
}  // namespace ombra
