#include "run/sources_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "directory_fixture.h"
#include "platform/input_file.h"

namespace ombra {
namespace {

class SourcesAheadTest : public testkit::DirectoryFixture {
 protected:
  static constexpr size_t kSize = SourcesAhead::kWorthReadingAhead;
  // A catalogue of A, B and C, one group.
  void SetUp() override {
    DirectoryFixture::SetUp();
    for (const char* name : {"A", "B", "C"}) {
      tmp.write(std::string(name) + ".PKT", std::string("bytes of ") + name + std::string(kSize, '.'));
      CatalogueEntry e{};
      std::snprintf(e.name, sizeof e.name, "%s", name);
      e.signature = 7;
      entries.push_back(e);
    }
    table.entries = entries.data();
    table.count = static_cast<uint32_t>(entries.size());
    relist();
  }
  // What the run reads of entry `i` through `ahead`; `staged` says whether
  // its bytes were read ahead.
  std::string read_entry(SourcesAhead& ahead, size_t i, bool* staged = nullptr) {
    FileIdentity identity;
    const SourcesAhead::Opened opened = ahead.open(entries[i], std::string(entries[i].name) + ".PKT", &identity);
    if (staged) *staged = opened.staged != nullptr;
    if (opened.fd < 0) return "(not opened)";
    InputFile in;
    in.attach(d.fs(), opened.fd, nullptr, opened.staged);
    std::string s(100 + kSize, '\0');
    s.resize(in.read(s.data(), s.size()));
    in.close();
    ahead.give_back(opened);
    return s.substr(0, s.find('.'));
  }
  std::vector<CatalogueEntry> entries;
  DirectoryTable table;
};

// The sources after the one being read are read ahead, and each is what
// its name denotes when its turn comes: one that the run moved meanwhile,
// its name now another file's, is opened anew; one whose name went is not
// opened at all.
TEST_F(SourcesAheadTest, SourceMovedMeanwhileIsOpenedAnew) {
  std::unique_ptr<ReadAhead> reader = ReadAhead::start(d.fs());
  ASSERT_NE(reader, nullptr);
  SourcesAhead ahead(d, reader.get());
  bool staged = false;
  EXPECT_EQ(read_entry(ahead, 0, &staged), "bytes of A");
  EXPECT_FALSE(staged);
  ahead.open_next(table, entries[0], 7, "PKT", kSize);
  ASSERT_TRUE(d.rename("B.PKT", "B.kll"));
  tmp.write("B.PKT", "another B");
  ASSERT_TRUE(d.remove("C.PKT"));
  EXPECT_EQ(read_entry(ahead, 1, &staged), "another B");
  EXPECT_FALSE(staged);
  EXPECT_EQ(read_entry(ahead, 2), "(not opened)");
  EXPECT_EQ(reader->free_slots(), ReadAhead::kSlots);
}

// A source written to after it was opened ahead is opened anew at its
// turn: its bytes read ahead may be older than the file, and the size and
// time the run checks the file against would be those before the write.
TEST_F(SourcesAheadTest, SourceWrittenMeanwhileIsOpenedAnew) {
  struct Case {
    const char* what;
    std::string bytes;  // B.PKT's bytes once written to
  };
  const std::string before = "bytes of B" + std::string(kSize, '.');
  const Case cases[] = {
      {"appended to", before + "a message more"},
      {"written over at its size", "BYTES OF B" + std::string(kSize, '.')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp.write("B.PKT", before);
    std::unique_ptr<ReadAhead> reader = ReadAhead::start(d.fs());
    ASSERT_NE(reader, nullptr);
    SourcesAhead ahead(d, reader.get());
    ahead.open_next(table, entries[0], 7, "PKT", kSize);
    // The times of the write differ from those of the open, as they would
    // on a clock of a coarser tick.
    tmp.write("B.PKT", c.bytes);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.file("B.PKT").c_str(), times, 0), 0);
    FileIdentity identity;
    const SourcesAhead::Opened opened = ahead.open(entries[1], "B.PKT", &identity);
    ASSERT_GE(opened.fd, 0);
    InputFile in;
    in.attach(d.fs(), opened.fd, nullptr, opened.staged);
    std::string got(2 * kSize, '\0');
    got.resize(in.read(got.data(), got.size()));
    in.close();
    ahead.give_back(opened);
    EXPECT_EQ(got, c.bytes);
    EXPECT_EQ(identity.size, c.bytes.size());
    EXPECT_EQ(identity.modified_seconds, 1000000000);
  }
}

// A source read ahead whose name still denotes it is handed out with its
// bytes; what is never asked for is closed with the group.
TEST_F(SourcesAheadTest, SourcesReadAheadAreHandedOutOrClosed) {
  std::unique_ptr<ReadAhead> reader = ReadAhead::start(d.fs());
  ASSERT_NE(reader, nullptr);
  const int before = ::dup(0);
  ::close(before);
  {
    SourcesAhead ahead(d, reader.get());
    ahead.open_next(table, entries[0], 7, "PKT", kSize);
    bool staged = false;
    EXPECT_EQ(read_entry(ahead, 1, &staged), "bytes of B");
    EXPECT_TRUE(staged);
  }
  EXPECT_EQ(reader->free_slots(), ReadAhead::kSlots);
  const int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, before) << "a descriptor opened ahead stayed open";
}

// Small sources are read at their turn: the thread would cost more than
// it saves.
TEST_F(SourcesAheadTest, SmallSourcesAreNotReadAhead) {
  std::unique_ptr<ReadAhead> reader = ReadAhead::start(d.fs());
  ASSERT_NE(reader, nullptr);
  SourcesAhead ahead(d, reader.get());
  ahead.open_next(table, entries[0], 7, "PKT", kSize - 1);
  EXPECT_EQ(reader->free_slots(), ReadAhead::kSlots);
  bool staged = true;
  EXPECT_EQ(read_entry(ahead, 1, &staged), "bytes of B");
  EXPECT_FALSE(staged);
}

// Without a reading thread nothing is opened ahead, and every source is
// opened at its turn.
TEST_F(SourcesAheadTest, WithoutAThreadSourcesAreOpenedAtTheirTurn) {
  SourcesAhead ahead(d, nullptr);
  ahead.open_next(table, entries[0], 7, "PKT", kSize);
  ASSERT_TRUE(d.rename("B.PKT", "B.kll"));
  bool staged = true;
  EXPECT_EQ(read_entry(ahead, 1, &staged), "(not opened)");
  EXPECT_FALSE(staged);
  EXPECT_EQ(read_entry(ahead, 2), "bytes of C");
}

}  // namespace
}  // namespace ombra
