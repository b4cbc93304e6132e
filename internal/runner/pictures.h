// The picture uploader of one task, and the search for pictures an agent left
// in its work folder. The uploader takes pictures from the agent's events
// (bytes, or a file on disk) without ever waiting, and uploads them one at a
// time on a thread of its own: each picture at most once per task (by its
// SHA-256 digest), at most 40 per task, with a few attempts against passing
// failures. Each uploaded picture becomes an "image" event of the task's
// reporter, so close the uploader before the reporter.
//
// Task execution makes one per code task once the workspace is ready:
//
//   auto pics = runner::newPictures(client, t.ID, rep, timings.pictures);
//   pics->add(ev.Body, ev.Picture);             // from the agent's callback
//   ...
//   for (auto& rel : runner::findPictures(ws.Dir, start, timings.pictures))
//     pics->add(rel, "", base::fs::Join(ws.Dir, rel));
//   pics->close();                              // waits for every upload
//
// Uploads run under contexts of their own (never the task's), so a stopped
// task still sends its pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/runner/reporter.h"
#include "internal/runner/timings.h"

namespace ovrin::runner {

class pictures {
 public:
  // Starts the upload thread. The reporter must outlive the uploader. The
  // waits between attempts end when hurry ends (the runner quits).
  pictures(api::Client client, int64_t id, reporter& rep, PictureTimings t = {},
           base::Context hurry = base::Context::Background());
  pictures(const pictures&) = delete;
  pictures& operator=(const pictures&) = delete;
  // Closes the uploader (see close).
  ~pictures();

  // Queues a picture: its bytes, or when path is not empty the file at path
  // (read when its turn comes). Never waits: a picture is dropped silently
  // when pictures were refused for the task or its budget is spent, and with
  // the log line "task %d: a picture was left out, too many were waiting"
  // when the queue is full. Any thread.
  void add(const std::string& caption, std::string data, std::string path);
  // The same for a picture record with Data and Path (the agents' picture),
  // held by an optional or a pointer; an absent picture is ignored.
  template <class P>
  requires requires(const P& p) {
    static_cast<bool>(p);
    p->Data;
    p->Path;
  }
  void add(const std::string& caption, const P& picture) {
    if (picture) add(caption, picture->Data, picture->Path);
  }

  // Uploads one picture now, on the calling thread: the file at path when
  // path is not empty (see readPicture), otherwise data. Skips it when it is
  // empty or unreadable, was taken before, or pictures are refused or spent.
  // Called by the upload thread; waits for the network.
  void send(const std::string& caption, const std::string& data, const std::string& path);

  // Takes no more pictures and waits until every queued one has been uploaded
  // or given up (minutes, when the service is slow). Idempotent; any thread
  // but the upload thread.
  void close();

 private:
  struct shown {
    std::string label;
    std::string data;
    std::string path;
  };
  void loop();

  api::Client client_;
  int64_t id_;
  reporter& reporter_;
  PictureTimings t_;
  base::Context hurry_;
  base::Queue<shown> queue_;
  base::Signal done_;

  base::Mutex mu_;  // never held during an upload
  std::set<std::string> seen_ OVRIN_GUARDED_BY(mu_);
  size_t sent_ OVRIN_GUARDED_BY(mu_) = 0;
  bool refused_ OVRIN_GUARDED_BY(mu_) = false;

  std::jthread thread_;  // last: starts when everything above is ready
};

// Makes an uploader for task id and starts its upload thread.
std::unique_ptr<pictures> newPictures(api::Client client, int64_t id, reporter& rep, PictureTimings t = {},
                                      base::Context hurry = base::Context::Background());

// The content of a picture file: its name must end in ".png", ".jpg",
// ".jpeg", ".gif" or ".webp" (in any case), and the file (symbolic links
// followed) must be a regular file of 1 to limit bytes whose content is a
// PNG, JPEG, GIF or WebP picture. Empty on any failure.
std::string readPicture(const std::string& path, size_t limit = 10485760);

// Pictures modified after start in folder, as paths relative to it, newest
// first (equal times in walk order), at most t.found. The walk goes in
// lexical order, t.depth folder levels down, never into folders named
// "node_modules", "vendor", "dist", "build", "target", "coverage",
// "__pycache__", "Pods" or "DerivedData" or starting with ".", and never
// through symbolic links; empty files, files over t.fileLimit bytes and
// unreadable entries are left out. The folder itself may be a link. An
// empty folder path gives an empty list.
std::vector<std::string> findPictures(const std::string& folder, std::chrono::system_clock::time_point start,
                                      const PictureTimings& t = {});

}  // namespace ovrin::runner
