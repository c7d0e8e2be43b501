#include "platform/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files.h"

namespace ombra {
namespace {

TEST(OutputFile, WriteToAFullDeviceFailsAndKeepsFailing) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  OutputFile out;
  out.attach(fd, nullptr);
  EXPECT_TRUE(out.write("abc", 3));  // buffered, not yet handed over
  EXPECT_FALSE(out.flush());
  EXPECT_EQ(out.error(), ENOSPC);
  EXPECT_FALSE(out.write("d", 1));
  EXPECT_FALSE(out.flush());
  EXPECT_FALSE(out.sync());
  EXPECT_EQ(out.error(), ENOSPC);
  EXPECT_FALSE(out.close());
}

TEST(OutputFile, LargeWriteToAFullDeviceFailsAtOnce) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  OutputFile out;
  out.attach(fd, nullptr);
  const std::string big(OutputFile::kBufferSize + 1, 'x');
  EXPECT_FALSE(out.write(big.data(), big.size()));
  EXPECT_EQ(out.error(), ENOSPC);
  EXPECT_FALSE(out.close());
}

TEST(OutputFile, SizesSyncAndCutBack) {
  testlib::TempDir dir;
  int fd = ::open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  unsigned char buffer[OutputFile::kBufferSize];
  OutputFile out;
  out.attach(fd, buffer);
  ASSERT_TRUE(out.write("abc", 3));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out.synced_size(), 0u);
  EXPECT_EQ(dir.read("f"), "");  // still in the caller's buffer
  ASSERT_TRUE(out.sync());
  EXPECT_EQ(out.synced_size(), 3u);
  EXPECT_EQ(dir.read("f"), "abc");
  const std::string big(OutputFile::kBufferSize + 10, 'x');
  ASSERT_TRUE(out.write(big.data(), big.size()));
  ASSERT_TRUE(out.write("tail", 4));
  EXPECT_EQ(out.size(), 3u + big.size() + 4);
  ASSERT_TRUE(out.truncate(3));
  EXPECT_EQ(out.size(), 3u);
  ASSERT_TRUE(out.write("d", 1));
  ASSERT_TRUE(out.close());
  EXPECT_EQ(dir.read("f"), "abcd");
}

}  // namespace
}  // namespace ombra
