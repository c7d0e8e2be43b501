#pragma once
// For tests that read messages without a run: the message reader's parts.
#include <cstdint>

#include "areas/area_list.h"
#include "console/console_print.h"
#include "fakes.h"
#include "packet/index.h"
#include "packet/reader.h"

namespace ombra::testkit {

/// What a message reader works with: a fake console, a report with no log,
/// no area filter, and the buffer and index that the test hands it.
struct ReaderParts {
  MessageReader reader() { return MessageReader{out, areas, buffer, buffer_size, index, messages_in}; }

  FakeConsole console;
  Report report;
  bool quiet = false;
  ConsoleOutput out{console, report, quiet};
  AreaList areas;
  unsigned char* buffer = nullptr;
  uint32_t buffer_size = 0;
  MessageIndex index;
  uint32_t messages_in = 0;
};

}  // namespace ombra::testkit
