// The outbox: outcomes the service has not taken yet, each in a private file
// of the folder "outbox" in the configuration home, so that neither a quit
// nor a service that is away loses one. Delivery writes the entry before its
// first attempt and removes it once the service has the outcome or no longer
// knows the task; an entry still there when the runner lets go of the
// outcome (quit during delivery, attempts run out) is sent by the loop when
// it next runs, oldest first. The task's worktree is kept while its entry
// waits.
//
//   outbox box(home);
//   outbox::entry e{.server = cfg.Server, .task = t.ID, .outcome = out};
//   (void)box.put(e);              // e.file names it from now on
//   ... delivered ...
//   box.remove(e);
//   for (auto& waiting : box.list()) ...   // oldest first
//
// Files are written whole and renamed into place, so a runner killed while
// writing leaves at most a temporary file, which the next start sweeps away;
// a file that does not read as an entry is set aside, never taken for one.
// An entry that cannot be written because the disk is full is held in
// memory instead, listed and sent like the others, and written by save()
// once there is room. Any thread; one writer per entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/error.h"

namespace ovrin::runner {

class outbox {
 public:
  struct entry {
    std::string file;    // its path, once put (or listed)
    std::string server;  // the service the task came from; only that one is sent it
    int64_t task = 0;
    std::string worktree;  // the task's worktree, kept until the outcome is delivered; "" when none
    bool cut = false;      // the result was cut and the diff left out after a 413 or 422
    api::Outcome outcome;
  };

  explicit outbox(std::string home);

  // Gives e the name of a new entry (sets e.file) without writing it.
  void name(entry& e) const;
  // Writes a new entry (0600, in a 0700 folder), under e.file when it was
  // named, and sets e.file; on a full disk holds it in memory (logged).
  // Errors: the folder or the file cannot be written for another reason.
  base::Result<void> put(entry& e) const;
  // Writes e again over its file (after it was cut), or over its copy in
  // memory when it is held there.
  base::Result<void> replace(const entry& e) const;
  // Removes e's file or its copy in memory; one that is gone already is no
  // error.
  void remove(const entry& e) const;
  // Whether e is still waiting (its file or its copy in memory is there).
  bool has(const entry& e) const;
  // The waiting entries, oldest first. A file that does not read as an entry
  // is renamed with ".damaged" added and logged ("an undelivered result could
  // not be read and was set aside as %s: %v").
  std::vector<entry> list() const;
  // Whether any entry is waiting (a look at the folder, no file read).
  bool any() const;
  // Writes the entries held in memory, as far as there is room (the loop's
  // cycle calls it). Returns how many are still held.
  size_t save() const;
  // How many entries are held in memory, and their tasks (oldest first).
  size_t held() const;
  std::vector<int64_t> heldTasks() const;
  // Removes the temporary files of writes that were cut short. Only while
  // nothing writes here (the loop's start, before any task).
  void sweep() const;

  // The largest entry file read.
  static constexpr size_t kMaxEntry = 16u << 20;

  struct memory;

 private:
  std::string dir_;
  // The entries held for want of room. Their number is bounded by the
  // loop, which claims no task while the outcomes waiting fill its slots.
  std::shared_ptr<memory> mem_;
};

}  // namespace ovrin::runner
