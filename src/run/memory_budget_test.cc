/*
 * Drives allocate_buffers through an allocator from the test support that refuses chosen request
 * sizes, then compares what was asked for, what the run ended up holding and the exact console
 * text. Requests come in a fixed order: the master buffer, the two stream buffers, then the index.
 * The parameterized cases check the console and the exit code, while the separate tests look at
 * the allocator's log and the buffers themselves.
 */
#include "run/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "test_support.h"

namespace ombra {
namespace {

// Equal to kStream, yet a stream request can still be told by its size alone: a master request
// adds this slack to a much larger size.
constexpr size_t kSlack = 32768;
constexpr size_t kStream = 32768;

std::string master_lines(unsigned long limit, unsigned long low, unsigned long high) {
  return "\xFE Master buffer: " + std::to_string(limit) + "\r\n\xFA (Roughly between " + std::to_string(low) +
         " and " + std::to_string(high) + " messages, depending on size)\r\n";
}
const std::string kRead = "\xFE Fast read buffering enabled\r\n";
const std::string kWrite = "\xFE Fast write buffering enabled\r\n";
const std::string kNoRead = "* No read buffer available.  Continuing anyways..\r\n";
const std::string kNoWrite = "* No write buffer available.  Continuing anyways..\r\n";
// The parentheses matter: with braces this would be a string of two characters instead of 78
// copies of one. No line end follows the rule.
const std::string kRule(78, '\xC4');
std::string index_line(unsigned long n) { return "\xFE Index can hold " + std::to_string(n) + " messages\r\n"; }
// Expected once for each refused index size, not for the granted one. It ends in a bare carriage
// return, so on a terminal the next line overwrites it.
std::string probe_line(unsigned long n) { return "\x10 Allocating " + std::to_string(n) + " indexes \r"; }

// Refuses the n-th request (counting from 0) of a stream buffer's size.
std::function<bool(size_t)> refuse_stream_request(int which) {
  // The count is shared so that copies of the returned function go on counting together. It
  // advances only on a matching size, so master and index requests do not disturb it.
  auto seen = std::make_shared<int>(0);
  return [seen, which](size_t size) { return size == kStream && (*seen)++ == which; };
}

struct BudgetCase {
  const char* name;
  std::function<bool(size_t)> refuse;
  int refuse_stream;  // which stream buffer request fails, -1 for none
  bool refuse_shrink;
  bool ok;
  // Compared only when ok is false.
  int exit_code;
  std::string console;
};

class AllocateBuffers : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(AllocateBuffers, ReportsWhatItObtained) {
  const BudgetCase& c = GetParam();
  testkit::TestRun t;
  // A stream refusal takes precedence, so a case that sets refuse_stream has its refuse ignored.
  t.allocator.refuse = c.refuse_stream >= 0 ? refuse_stream_request(c.refuse_stream) : c.refuse;
  t.allocator.refuse_shrink = c.refuse_shrink;
  const RunStep step = allocate_buffers(t.run);
  EXPECT_EQ(static_cast<bool>(step), c.ok);
  if (!c.ok) {
    EXPECT_EQ(step.exit_code(), c.exit_code);
  }
  EXPECT_EQ(t.console.text, c.console);
}

// The limit shown is the master size less the headroom: 4194304 - 65536 = 4128768.
const std::string kFullMaster = master_lines(4128768, 252, 2752);

// OnlySmallestMaster and NoMaster differ by a single byte of refusal: the first still grants
// 253952 plus slack, leaving a limit of 253952 - 65536 = 188416, and the second refuses that too.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocateBuffers,
    ::testing::Values(
        BudgetCase{"AllGranted", nullptr, -1, false, true, 0, kFullMaster + kRead + kWrite + index_line(3250) + kRule},
        BudgetCase{"OnlySmallestMaster", [](size_t s) { return s > 253952 + kSlack; }, -1, false, true, 0,
                   master_lines(188416, 11, 125) + kRead + kWrite + index_line(3250) + kRule},
        BudgetCase{"NoMaster", [](size_t s) { return s >= 253952 + kSlack; }, -1, false, false, 255,
                   "Not enough memory.\r\n"},
        BudgetCase{"ShrinkRefused", nullptr, -1, true, false, 255, "Not enough memory.\r\n"},
        BudgetCase{"ReadBufferRefused", nullptr, 0, false, true, 0,
                   kFullMaster + kNoRead + kWrite + index_line(3250) + kRule},
        BudgetCase{"WriteBufferRefused", nullptr, 1, false, true, 0,
                   kFullMaster + kRead + kNoWrite + index_line(3250) + kRule},
        BudgetCase{"LargestIndexRefused", [](size_t s) { return s == 3250 * 20; }, -1, false, true, 0,
                   kFullMaster + kRead + kWrite + probe_line(3250) + index_line(3240) + kRule}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

TEST(MemoryBudget, EveryRequestGrantedTakesTheMaximums) {
  testkit::TestRun t;
  ASSERT_TRUE(allocate_buffers(t.run));
  EXPECT_EQ(t.allocator.requests, (std::vector<size_t>{4194304 + kSlack, kStream, kStream, 3250 * 20}));
  // The slack is given back by shrinking the block to the master size itself.
  EXPECT_EQ(t.allocator.shrinks, std::vector<size_t>{4194304});
  const Buffers& b = t.run.buffers;
  EXPECT_EQ(b.master_size, 4194304u);
  EXPECT_EQ(b.buffer_limit, 4128768);
  EXPECT_NE(b.read_buffer, nullptr);
  EXPECT_NE(b.write_buffer, nullptr);
  EXPECT_EQ(t.run.buffers.index.capacity, 3250u);
  EXPECT_EQ(t.run.buffers.index.count, 0u);
  EXPECT_NE(t.run.buffers.index.entries, nullptr);
}

TEST(MemoryBudget, MasterIsProbedDownToItsFloorInPagesAndNoFurther) {
  testkit::TestRun t;
  t.allocator.refuse = [](size_t s) { return s > 65000; };
  ASSERT_FALSE(allocate_buffers(t.run));
  const auto& r = t.allocator.requests;
  // 4194304 - 962 * 4096 = 253952 is the first size at or below the floor of 256000, and it is
  // still tried: 963 requests, counting the first.
  ASSERT_EQ(r.size(), 963u);
  for (size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i], 4194304 - 4096 * i + kSlack) << i;
  EXPECT_EQ(r.back(), 253952 + kSlack);
  EXPECT_TRUE(t.allocator.shrinks.empty());
}

TEST(MemoryBudget, ReadBufferAbsentWhenRefused) {
  testkit::TestRun t;
  t.allocator.refuse = refuse_stream_request(0);
  ASSERT_TRUE(allocate_buffers(t.run));
  EXPECT_EQ(t.run.buffers.read_buffer, nullptr);
  EXPECT_NE(t.run.buffers.write_buffer, nullptr);
  EXPECT_EQ(t.run.buffers.index.capacity, 3250u);
}

TEST(MemoryBudget, NoIndexOfHundredEntriesAborts) {
  testkit::TestRun t;
  // Fails every index request but no other. No index size can be mistaken for a stream buffer, as
  // 32768 is not a multiple of 20.
  t.allocator.refuse = [](size_t s) { return s != kStream && s <= 3250 * 20; };
  const RunStep step = allocate_buffers(t.run);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.exit_code(), 1);
  std::string expected = kFullMaster + kRead + kWrite;
  int lines = 0;
  for (unsigned long n = 3250; n >= 100; n -= 10, ++lines) expected += probe_line(n);
  EXPECT_EQ(lines, 316);
  expected += "* Not enough conventional ram to hold indexes.  Aborting..\r\n";
  EXPECT_EQ(t.console.text, expected);
  // Index requests: 3250 down to 100 entries of 20 bytes, never fewer.
  std::vector<size_t> index_requests(t.allocator.requests.begin() + 3, t.allocator.requests.end());
  // The three requests skipped are the master, read and write buffers; (3250 - 100) / 10 + 1 = 316
  // remain.
  ASSERT_EQ(index_requests.size(), 316u);
  EXPECT_EQ(index_requests.front(), 65000u);
  EXPECT_EQ(*std::min_element(index_requests.begin(), index_requests.end()), 2000u);
}

// Limits passed in replace today's: a small budget for tests and fuzz
// targets, probed the same way.
TEST(MemoryBudget, LimitsPassedInAreProbed) {
  testkit::TestRun t;
  BufferLimits& limits = t.run.buffers.limits;
  limits.master_max = 8192;
  limits.master_step = 1024;
  limits.master_floor = 4096;
  limits.master_slack = 512;
  limits.headroom = 1024;
  limits.index_max = 7;
  limits.index_min = 3;
  limits.index_step = 2;
  // Refuses just the first master and first index sizes, so each takes one step: 8192 - 1024 =
  // 7168, with a limit of 7168 - 1024 = 6144, and 7 - 2 = 5 entries.
  t.allocator.refuse = [](size_t s) { return s == 8192 + 512 || s == 7 * 20; };
  ASSERT_TRUE(allocate_buffers(t.run));
  EXPECT_EQ(t.run.buffers.master_size, 7168u);
  EXPECT_EQ(t.run.buffers.buffer_limit, 6144);
  EXPECT_EQ(t.run.buffers.index.capacity, 5u);
  EXPECT_EQ(t.console.text, master_lines(6144, 0, 4) + kRead + kWrite + probe_line(7) + index_line(5) + kRule);
}

}  // namespace
}  // namespace ombra
