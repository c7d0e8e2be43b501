/*
 * Runs the buffered reader over real files in a temporary directory and checks when the
 * end-of-file indicator is set and cleared, where position() stands, and what a failing read
 * leaves behind. The fixture writes a file, opens it and hands the descriptor to the stream, so a
 * test calls open_with before it reads. Most cases turn on one distinction: taking the last byte
 * is not yet the end, asking for one more is.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files.h"

namespace ombra {
namespace {

std::string pattern(size_t n) {
  // The period of 26 does not divide the buffer size (32768 = 26 * 1260 + 8), so bytes taken from
  // the wrong buffer load do not match.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class InputFileTest : public ::testing::Test {
 protected:
  void open_with(const std::string& data, unsigned char* buffer = nullptr) {
    dir.write("f", data);
    int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    in.attach(posix_file_system(), fd, buffer);
  }
  std::string read(size_t n) {
    std::string s(n, '\0');
    // Cut to the bytes delivered: a short read gives a shorter string, the end an empty one.
    s.resize(in.read(s.data(), n));
    return s;
  }
  testlib::TempDir dir;
  InputFile in;
};

TEST_F(InputFileTest, ReadingExactlyTheRestDoesNotSetEndOfFile) {
  open_with("0123456789");
  EXPECT_EQ(read(10), "0123456789");
  EXPECT_FALSE(in.eof());
  EXPECT_EQ(in.position(), 10u);
  EXPECT_EQ(read(1), "");
  EXPECT_TRUE(in.eof());
}

TEST_F(InputFileTest, ShortReadSetsEndOfFile) {
  open_with("0123456789");
  EXPECT_EQ(read(4), "0123");
  EXPECT_FALSE(in.eof());
  EXPECT_EQ(read(20), "456789");
  EXPECT_TRUE(in.eof());
}

TEST_F(InputFileTest, LastByteByItselfDoesNotSetEndOfFile) {
  open_with("ab");
  EXPECT_EQ(in.get_byte(), 'a');
  EXPECT_EQ(in.get_byte(), 'b');
  EXPECT_FALSE(in.eof());
  EXPECT_EQ(in.get_byte(), -1);
  EXPECT_TRUE(in.eof());
}

TEST_F(InputFileTest, EmptyFileEndsAtTheFirstFill) {
  open_with("");
  EXPECT_FALSE(in.eof());
  EXPECT_FALSE(in.fill());
  EXPECT_TRUE(in.eof());
}

TEST_F(InputFileTest, SeekClearsEndOfFile) {
  open_with("0123456789");
  EXPECT_EQ(read(20), "0123456789");
  ASSERT_TRUE(in.eof());
  ASSERT_TRUE(in.seek(3));
  EXPECT_FALSE(in.eof());
  EXPECT_EQ(in.position(), 3u);
  EXPECT_EQ(read(3), "345");
  // A seek to the very end clears it too; the next read sets it again.
  ASSERT_TRUE(in.seek(10));
  EXPECT_FALSE(in.eof());
  EXPECT_EQ(read(1), "");
  EXPECT_TRUE(in.eof());
}

TEST_F(InputFileTest, SeeksInsideAndOutsideTheBufferedWindow) {
  const std::string data = pattern(InputFile::kBufferSize + 7000);
  open_with(data);
  EXPECT_EQ(read(data.size()), data);
  EXPECT_FALSE(in.eof());
  // Inside the second buffer load, then back into the first.
  ASSERT_TRUE(in.seek(InputFile::kBufferSize + 100));
  EXPECT_EQ(read(50), data.substr(InputFile::kBufferSize + 100, 50));
  ASSERT_TRUE(in.seek(100));
  EXPECT_EQ(in.position(), 100u);
  // From offset 100 this runs 100 bytes past the first 32768, so it needs more than the first
  // load's bytes.
  EXPECT_EQ(read(InputFile::kBufferSize), data.substr(100, InputFile::kBufferSize));
  EXPECT_EQ(in.position(), 100u + InputFile::kBufferSize);
}

TEST_F(InputFileTest, UsesTheBufferItIsGiven) {
  std::string buffer(InputFile::kBufferSize, '\0');
  auto* b = reinterpret_cast<unsigned char*>(buffer.data());
  open_with("packet bytes", b);
  EXPECT_EQ(read(6), "packet");
  // Only six bytes were asked for, but the fill read the whole file ahead into the caller's
  // buffer.
  EXPECT_EQ(buffer.substr(0, 12), "packet bytes");
}

TEST_F(InputFileTest, ReadErrorEndsTheDataAndIsKept) {
  // A directory opens read-only without trouble, yet read() on it fails with EISDIR: a real read
  // error.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  in.attach(posix_file_system(), fd, nullptr);
  EXPECT_EQ(read(10), "");
  EXPECT_TRUE(in.eof());
  EXPECT_EQ(in.error(), EISDIR);
}

}  // namespace
}  // namespace ombra
