#include "platform/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/crc32.h"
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
Calls record_calls(Writer write_to, bool behind = false) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return {};
  // Room for a record of a whole chunk of the write-behind thread.
  const int room = 1 << 20;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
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
    if (behind) {
      EXPECT_TRUE(out.write_behind(1 << 20));
    }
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

// Written from a thread of its own, the bytes go in chunks that end at
// multiples of 32 KiB too, in the order given, whatever the caller's memory
// holds once a call returns.
TEST(OutputFile, WrittenBehindInAlignedChunksInOrder) {
  std::string data;
  for (size_t i = 0; i < 370063; ++i) data.push_back(static_cast<char>('a' + i % 23));
  Calls calls = record_calls(
      [&](OutputFile& out) {
        size_t at = 0;
        for (size_t size : {58, 40000, 300000}) {
          std::string copy = data.substr(at, size);
          EXPECT_TRUE(out.write(copy.data(), copy.size()));
          copy.assign(copy.size(), '!');  // the caller reuses its memory at once
          at += size;
        }
        EXPECT_TRUE(out.hand_over());
        EXPECT_TRUE(out.hand_over());  // nothing new: nothing to hand on
        EXPECT_TRUE(out.write(data.data() + at, 30000));
        EXPECT_TRUE(out.write(data.data() + at + 30000, 5));
        EXPECT_EQ(out.size(), data.size());
      },
      true);
  EXPECT_EQ(calls.sizes, (std::vector<size_t>{262144, 77914, 30005}));
  EXPECT_TRUE(calls.bytes == data);
}

// A write that fails on the thread shows at the next call that waits for
// the writing, the same one however fast the thread is, and then at every
// call, as when the caller writes by itself.
TEST(OutputFile, FailureBehindShowsAtTheNextWait) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  OutputFile out;
  out.attach(posix_file_system(), fd, nullptr);
  ASSERT_TRUE(out.write_behind(1 << 20));
  EXPECT_TRUE(out.write("abc", 3));
  EXPECT_TRUE(out.hand_over());  // handed on; nothing was waiting
  const std::function<int()> written = out.writes_done();
  ASSERT_TRUE(written);
  EXPECT_EQ(written(), ENOSPC);
  EXPECT_TRUE(out.write("d", 1)) << "no wait, no failure yet";
  EXPECT_FALSE(out.hand_over());
  EXPECT_EQ(out.error(), ENOSPC);
  EXPECT_FALSE(out.write("e", 1));
  EXPECT_FALSE(out.sync());
  EXPECT_FALSE(out.close());
}

// The step for another thread returns only once the bytes handed on are
// with the system: a sync made after it covers them.
TEST(OutputFile, WritesDoneWaitsForTheWriting) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  OutputFile out;
  out.attach(posix_file_system(), pipe_fds[1], nullptr);
  ASSERT_TRUE(out.write_behind(1 << 20));
  const std::string data(300000, 'p');  // more than a pipe holds
  ASSERT_TRUE(out.write(data.data(), data.size()));
  ASSERT_TRUE(out.hand_over());
  std::atomic<bool> returned{false};
  int result = -1;
  std::thread waiter([&, step = out.writes_done()] {
    result = step();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "returned before the bytes were written";
  std::string got(data.size(), 0);
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::read(pipe_fds[0], &got[have], got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(out.close());
  ::close(pipe_fds[0]);
}

// The checksum is that of the bytes as given, whether the caller or a
// thread of its own writes them: a step taken for another thread gives it
// as it was when taken, however far the writing went since; a cut to the
// same size keeps it, a cut to another size makes it unknown.
TEST(OutputFile, ChecksumOfTheBytesGivenWrittenByEitherThread) {
  auto crc_of = [](const std::string& s) { return crc32_update(kCrcStart, s.data(), s.size()); };
  std::string data;
  for (size_t i = 0; i < 700001; ++i) data.push_back(static_cast<char>(i * 7 % 253));
  for (bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "written behind" : "written by the caller");
    testlib::TempDir dir;
    int fd = ::open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    OutputFile out;
    out.attach(posix_file_system(), fd, nullptr);
    ASSERT_TRUE(out.write(data.data(), 58));
    if (behind) {
      ASSERT_TRUE(out.write_behind(1 << 20));
    }
    ASSERT_TRUE(out.write(data.data() + 58, 300000 - 58));
    ASSERT_TRUE(out.hand_over());
    const auto first = out.checksum_step();
    ASSERT_TRUE(out.write(data.data() + 300000, 400000));
    ASSERT_TRUE(out.hand_over());
    ASSERT_TRUE(out.write(data.data() + 700000, 1));  // not handed on
    EXPECT_EQ(out.checksum(), crc_of(data));
    EXPECT_EQ(first(), crc_of(data.substr(0, 300000)));
    ASSERT_TRUE(out.flush());
    ASSERT_TRUE(out.truncate(data.size()));
    EXPECT_EQ(out.checksum_step()(), crc_of(data));
    ASSERT_TRUE(out.write("z", 1));
    EXPECT_EQ(out.checksum(), crc_of(data + "z"));
    ASSERT_TRUE(out.truncate(1000));
    EXPECT_EQ(out.checksum(), std::nullopt);
    ASSERT_TRUE(out.write("y", 1));
    EXPECT_EQ(out.checksum_step()(), std::nullopt);
    ASSERT_TRUE(out.close());
    EXPECT_EQ(dir.read("f"), data.substr(0, 1000) + "y");
  }
}

// Buffers given back once a file is written to its end are taken again by writes that
// come after all (a cut back and its terminator, say), and every byte
// arrives in order.
TEST(OutputFile, WritingGoesOnAfterItsRoomWasGivenBack) {
  testlib::TempDir dir;
  int fd = ::open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  OutputFile out;
  out.attach(posix_file_system(), fd, nullptr);
  ASSERT_TRUE(out.write_behind(1 << 20));
  std::string data;
  for (size_t i = 0; i < 1500000; ++i) data.push_back(static_cast<char>('a' + i % 19));
  ASSERT_TRUE(out.write(data.data(), 1000000));
  ASSERT_TRUE(out.hand_over());
  out.retire_buffers();
  ASSERT_TRUE(out.write(data.data() + 1000000, 500000));
  ASSERT_TRUE(out.hand_over());
  out.retire_buffers();
  ASSERT_TRUE(out.truncate(1200000));
  ASSERT_TRUE(out.write("end", 3));
  ASSERT_TRUE(out.close());
  EXPECT_TRUE(dir.read("f") == data.substr(0, 1200000) + "end");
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
