#include "platform/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace ombra {
namespace {

TEST(OutputFile, WriteToAFullDeviceFailsAndKeepsFailing) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  OutputFile out;
  out.attach(posix_file_system(), fd, nullptr);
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
  out.attach(posix_file_system(), fd, nullptr);
  const std::string big(OutputFile::kBufferSize + 1, 'x');
  EXPECT_FALSE(out.write(big.data(), big.size()));
  EXPECT_EQ(out.error(), ENOSPC);
  EXPECT_FALSE(out.close());
}

// What an OutputFile hands to the system, one record per call: a packet
// socket keeps the boundaries of every write.
struct Calls {
  std::vector<size_t> sizes;
  std::string bytes;
};

template <typename Writer>
Calls record_calls(Writer write_to) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return {};
  Calls calls;
  std::thread reader([&] {
    std::vector<char> record(1 << 20);
    ssize_t n;
    while ((n = ::recv(pair[1], record.data(), record.size(), 0)) > 0) {
      calls.sizes.push_back(static_cast<size_t>(n));
      calls.bytes.append(record.data(), static_cast<size_t>(n));
    }
  });
  {
    OutputFile out;
    out.attach(posix_file_system(), pair[0], nullptr);
    write_to(out);
    EXPECT_TRUE(out.close());
  }
  reader.join();
  ::close(pair[1]);
  return calls;
}

// Full buffers end at multiples of 32 KiB of the file, whatever the sizes
// written and wherever a flush left the file: large writes go straight out
// in whole blocks, and the buffer after a flush fills only up to the next
// boundary.
TEST(OutputFile, BuffersEndAtMultiplesOfTheBufferSize) {
  std::string data;
  for (size_t i = 0; i < 170063; ++i) data.push_back(static_cast<char>('a' + i % 23));
  Calls calls = record_calls([&](OutputFile& out) {
    size_t at = 0;
    for (size_t size : {58, 40000, 100000}) {
      EXPECT_TRUE(out.write(data.data() + at, size));
      at += size;
    }
    EXPECT_TRUE(out.flush());
    EXPECT_TRUE(out.write(data.data() + at, 30000));
    EXPECT_TRUE(out.write(data.data() + at + 30000, 5));
    EXPECT_EQ(out.size(), data.size());
  });
  EXPECT_EQ(calls.sizes, (std::vector<size_t>{32768, 32768, 65536, 8986, 23782, 6223}));
  EXPECT_TRUE(calls.bytes == data);
}

TEST(OutputFile, SizesSyncAndCutBack) {
  testlib::TempDir dir;
  int fd = ::open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  unsigned char buffer[OutputFile::kBufferSize];
  OutputFile out;
  out.attach(posix_file_system(), fd, buffer);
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
