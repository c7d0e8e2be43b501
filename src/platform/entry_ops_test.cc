#include "platform/entry_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "files.h"
#include "common/crc32.h"
#include "platform/file_identity.h"
#include "platform/held_file.h"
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
  // The first case packs as (46 << 9) | (11 << 5) | 22 = 0x5D76 for the date and (3 << 11) | (4 <<
  // 5) | 2 = 0x1882 for the time.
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
  // Five hours on, local 1980 begins, but its first stamp equals the clamped one; only the two
  // seconds added next tell them apart.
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
    ASSERT_TRUE(identify_entry(posix_file_system(), dir_fd_, "AAAA0001.kll", &read_));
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
  EXPECT_TRUE(unlink_if_unchanged(posix_file_system(), dir_fd_, "AAAA0001.kll", read_));
  EXPECT_FALSE(dir_.exists("AAAA0001.kll"));
  EXPECT_TRUE(unlink_if_unchanged(posix_file_system(), dir_fd_, "AAAA0001.kll", read_)) << "gone already";
}

TEST_F(UnlinkIfUnchanged, KeepsAFileAWriterHoldsOpen) {
  if (!leases_offered()) GTEST_SKIP() << "the file system offers no leases";
  const int writer = ::open(dir_.file("AAAA0001.kll").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_FALSE(unlink_if_unchanged(posix_file_system(), dir_fd_, "AAAA0001.kll", read_));
  EXPECT_TRUE(dir_.exists("AAAA0001.kll"));
  ::close(writer);
  EXPECT_TRUE(unlink_if_unchanged(posix_file_system(), dir_fd_, "AAAA0001.kll", read_)) << "the writer is done";
}

TEST_F(UnlinkIfUnchanged, KeepsAFileThatGrewWithItsLastWriteTimePutBack) {
  const int writer = ::open(dir_.file("AAAA0001.kll").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "more", 4), 4);
  ASSERT_TRUE(set_write_time(posix_file_system(), writer, read_.modified_seconds, read_.modified_nanoseconds));
  ::close(writer);
  EXPECT_FALSE(still_the_file(posix_file_system(), dir_fd_, "AAAA0001.kll", read_));
  EXPECT_FALSE(unlink_if_unchanged(posix_file_system(), dir_fd_, "AAAA0001.kll", read_));
  EXPECT_EQ(dir_.read("AAAA0001.kll").size(), 204u);
}

TEST_F(UnlinkIfUnchanged, KeepsAnotherFileUnderTheName) {
  ASSERT_EQ(std::rename(dir_.file("AAAA0001.kll").c_str(), dir_.file("AAAA0002.kll").c_str()), 0);
  dir_.write("AAAA0001.kll", std::string(200, 'x'));
  dir_.set_mtime("AAAA0001.kll", read_.modified_seconds);
  EXPECT_FALSE(unlink_if_unchanged(posix_file_system(), dir_fd_, "AAAA0001.kll", read_));
  EXPECT_TRUE(dir_.exists("AAAA0001.kll"));
}

}  // namespace
}  // namespace ombra

namespace ombra {
namespace {

// The identity of `name` as the merger knows a source it read whole: its
// descriptor held, its size, its last-write time and the CRC of its bytes.
FileIdentity read_whole(const testlib::TempDir& dir, const std::string& name, const std::string& data) {
  FileIdentity id;
  const int fd = ::open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(identify_file(posix_file_system(), fd, &id));
  id.crc = crc32_update(kCrcStart, data.data(), data.size());
  id.held = HeldFile::hold(posix_file_system(), fd);
  return id;
}

// A file system that gives a renamed file new times (FAT through FUSE) still
// shows the bytes read; a file written over in place, or one of other bytes
// moved over the name, does not pass for the file read.
TEST(StillTheFile, TheDescriptorHeldAndTheBytesTell) {
  testlib::TempDir dir;
  const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  const std::string data(500, 'a');
  struct Case {
    const char* what;
    std::function<void()> change;
    bool same;
  };
  const Case cases[] = {
      {"untouched", [] {}, true},
      {"renamed with new times, as FAT through FUSE does it",
       [&] {
         ::rename(dir.file("A.PKT").c_str(), dir.file("A.kll").c_str());
         dir.set_mtime("A.kll", 1800000000);
         ::rename(dir.file("A.kll").c_str(), dir.file("A.PKT").c_str());
       },
       true},
      {"written over in place at its size",
       [&] {
         const int fd = ::open(dir.file("A.PKT").c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(::pwrite(fd, "b", 1, 100), 1);
         ::close(fd);
         dir.set_mtime("A.PKT", 1700000001);
       },
       false},
      {"another file of the same size moved over the name",
       [&] {
         testlib::put(dir, "other", std::string(500, 'c'), 1700000000);
         ::rename(dir.file("other").c_str(), dir.file("A.PKT").c_str());
       },
       false},
      {"the same bytes under another file moved over the name",
       [&] {
         testlib::put(dir, "copy", data, 1700000000);
         ::rename(dir.file("copy").c_str(), dir.file("A.PKT").c_str());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testlib::put(dir, "A.PKT", data, 1700000000);
    const FileIdentity id = read_whole(dir, "A.PKT", data);
    c.change();
    EXPECT_EQ(still_the_file(posix_file_system(), d, "A.PKT", id), c.same);
    ::unlink(dir.file("A.PKT").c_str());
  }
  ::close(d);
}

}  // namespace
}  // namespace ombra
