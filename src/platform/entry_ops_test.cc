#include "platform/entry_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "files.h"
#include "platform/file_identity.h"
#include "scoped_time_zone.h"

namespace ombra {
namespace {

// Packing depends on the local time zone; each case sets its own.
class PackStamp : public ::testing::Test {
 protected:
  static void zone(const char* tz) { testkit::ScopedTimeZone::set(tz); }

 private:
  testkit::ScopedTimeZone restore_;
};

TEST_F(PackStamp, LocalTimesAndClamps) {
  zone("UTC");
  struct Case {
    int64_t seconds;
    uint32_t stamp;
  } cases[] = {
      {1795316645, 0x5D761882},  // 2026-11-22 03:04:05, seconds halved
      {951827459, 0x285D63DD},   // 2000-02-29 12:30:59
      {315532800, 0x00210000},   // 1980-01-01 00:00:00
      {315532799, 0x00210000},   // 1979-12-31 23:59:59: clamped
      {0, 0x00210000},          {-86400, 0x00210000},     {4354819198, 0xFF9FBF7D},  // 2107-12-31 23:59:58
      {4354819199, 0xFF9FBF7D}, {4354819200, 0xFF9FBF7D},                            // 2108-01-01: clamped
      {8000000000, 0xFF9FBF7D},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_stamp(c.seconds), c.stamp) << c.seconds;
}

TEST_F(PackStamp, UsesTheLocalZone) {
  zone("EST5");
  EXPECT_EQ(pack_stamp(1795316645), 0x5D75B082u);  // 2026-11-21 22:04:05 local
  // 1980-01-01 03:00 UTC is still 1979 here.
  EXPECT_EQ(pack_stamp(315532800 + 3 * 3600), 0x00210000u);
  EXPECT_EQ(pack_stamp(315532800 + 5 * 3600), 0x00210000u);
  EXPECT_EQ(pack_stamp(315532800 + 5 * 3600 + 2), 0x00210001u);
}

// A consumed source is deleted only while it is the very file that was read:
// one a writer still holds open, or one that grew since (its last-write time
// put back, as a copy that keeps times does), stays.
class UnlinkIfUnchanged : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
    dir_.write("AAAA0001.kll", std::string(200, 'x'));
    ASSERT_TRUE(identify_entry(dir_fd_, "AAAA0001.kll", &read_));
  }
  void TearDown() override { ::close(dir_fd_); }
  // Whether the system tells of writers: a read lease is to be had.
  bool leases_offered() {
    int fd = ::open(dir_.file("AAAA0001.kll").c_str(), O_RDONLY | O_CLOEXEC);
    const bool offered = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (offered) fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    return offered;
  }
  testlib::TempDir dir_;
  int dir_fd_ = -1;
  FileIdentity read_;
};

TEST_F(UnlinkIfUnchanged, DeletesTheFileAsRead) {
  EXPECT_TRUE(unlink_if_unchanged(dir_fd_, "AAAA0001.kll", read_));
  EXPECT_FALSE(dir_.exists("AAAA0001.kll"));
  EXPECT_TRUE(unlink_if_unchanged(dir_fd_, "AAAA0001.kll", read_)) << "gone already";
}

TEST_F(UnlinkIfUnchanged, KeepsAFileAWriterHoldsOpen) {
  if (!leases_offered()) GTEST_SKIP() << "the file system offers no leases";
  const int writer = ::open(dir_.file("AAAA0001.kll").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_FALSE(unlink_if_unchanged(dir_fd_, "AAAA0001.kll", read_));
  EXPECT_TRUE(dir_.exists("AAAA0001.kll"));
  ::close(writer);
  EXPECT_TRUE(unlink_if_unchanged(dir_fd_, "AAAA0001.kll", read_)) << "the writer is done";
}

TEST_F(UnlinkIfUnchanged, KeepsAFileThatGrewWithItsLastWriteTimePutBack) {
  const int writer = ::open(dir_.file("AAAA0001.kll").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "more", 4), 4);
  ASSERT_TRUE(set_write_time(writer, read_.modified_seconds, read_.modified_nanoseconds));
  ::close(writer);
  EXPECT_FALSE(still_the_file(dir_fd_, "AAAA0001.kll", read_));
  EXPECT_FALSE(unlink_if_unchanged(dir_fd_, "AAAA0001.kll", read_));
  EXPECT_EQ(dir_.read("AAAA0001.kll").size(), 204u);
}

TEST_F(UnlinkIfUnchanged, KeepsAnotherFileUnderTheName) {
  ASSERT_EQ(std::rename(dir_.file("AAAA0001.kll").c_str(), dir_.file("AAAA0002.kll").c_str()), 0);
  dir_.write("AAAA0001.kll", std::string(200, 'x'));
  dir_.set_mtime("AAAA0001.kll", read_.modified_seconds);
  EXPECT_FALSE(unlink_if_unchanged(dir_fd_, "AAAA0001.kll", read_));
  EXPECT_TRUE(dir_.exists("AAAA0001.kll"));
}

}  // namespace
}  // namespace ombra
