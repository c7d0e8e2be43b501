#pragma once
#include <memory>
#include <string>
#include <vector>

#include "run/group_progress.h"

namespace ombra {

struct Group;

/// The files the run keeps account of from one phase to the next.
struct RunFiles {
  std::vector<std::string> made_new;   // bases of the BASE.new files this run created, not yet installed
  std::vector<std::string> set_aside;  // packets kept or skipped: changed or still being written
  std::vector<std::string> recovered;  // names the leftovers of an interrupted run were given
  // Progress records of ended groups, removed before the closing; held open
  // until then, so that the background sync is never the one to close them.
  EndedRecords ended_records;
  // The group whose closing sync is under way in the background while the
  // next one is read; settled before anything waits for a sync again.
  std::shared_ptr<Group> closing;
};

}  // namespace ombra
