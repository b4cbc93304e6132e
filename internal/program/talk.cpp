// The line-oriented conversation driver: one agent process, messages written
// to its standard input, its output handed to the adapter line by line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/poll.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/program/internal.h"

namespace ovrin::program {

namespace {

// The agent's standard input, shared by every sender. Senders may outlive
// the conversation (an adapter's question threads); after close they write
// nothing. A write that waits for a reader gives up once abandoned.
class input {
 public:
  explicit input(int fd) : fd_(fd) {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~input() { close(); }

  void send(const json& value) {
    std::string text;
    try {
      text = value.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
      return;  // not encodable (invalid UTF-8): dropped
    }
    write(text);
  }

  void write(std::string_view text) {
    std::lock_guard l(mu_);
    if (fd_ < 0 || abandon_.IsClosed()) return;
    while (!text.empty()) {
      ssize_t w = ::write(fd_, text.data(), text.size());
      if (w > 0) {
        text.remove_prefix(size_t(w));
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && errno == EAGAIN) {
        if (!base::Poll(fd_, POLLOUT, abandon_)) return;
      } else {
        return;
      }
    }
  }

  // Ends any write that waits; later sends are dropped.
  void abandon() { abandon_.Close(); }

  void close() {
    abandon_.Close();
    closeWhenWritten();
  }

  // Closes the descriptor once the write under way (if any) is over; the
  // agent then sees the end of its input.
  void closeWhenWritten() {
    std::lock_guard l(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
  base::Signal abandon_;
};

}  // namespace

base::Result<talked> converse(const base::Context& ctx, const conversation& c) {
  const Timings& t = c.req.Timings;
  std::vector<std::string> extra = c.req.Env;
  extra.insert(extra.end(), c.extraEnv.begin(), c.extraEnv.end());
  base::proc::Spec spec{.path = c.req.Binary,
                        .args = c.args,
                        .dir = c.req.Dir,
                        .env = mergeEnv(environment(c.req.Binary), extra),
                        .stdin_mode = base::proc::In::Pipe,
                        .stdout_mode = base::proc::Out::Pipe,
                        .stderr_mode = base::proc::Out::Tail,
                        .tail_limit = 4000,
                        .new_group = true};
  auto started = base::proc::Process::Start(std::move(spec));
  if (!started) return base::Fail(started.error());
  base::proc::Process& p = **started;

  // The input belongs to the senders from now on.
  int inFd = ::fcntl(p.StdinFd(), F_DUPFD_CLOEXEC, 0);
  p.CloseStdin();
  if (inFd < 0) {
    p.EndGroup(t.grace);
    return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  auto in = std::make_shared<input>(inFd);
  Send send = [in](const json& v) { in->send(v); };

  // One line at a time, as a view into the reader's buffer: the reader waits
  // until the loop is done with it, so a slow handler slows the agent instead
  // of growing memory, and no line is copied.
  base::Queue<std::string_view> lines(1);
  base::Notice taken;        // the loop is done with the line it took
  base::Signal quitReading;  // the loop is over: read and drop the rest
  base::Signal stopReading;  // give up on the output altogether
  base::Signal readerDone;
  base::Signal finish;       // converse is returning

  // Giving up on the output only ends the waiting for more of it: what the
  // agent wrote before it went is still handed over.
  std::jthread reader([&, fd = p.StdoutFd()] {
    lineReader r(fd, stopReading);
    while (auto line = r.Next()) {
      if (quitReading.IsClosed() || !lines.TryPush(*line)) break;
      if (base::WaitFirst({On(quitReading), On(taken)}) != 1) break;
    }
    lines.Close();
    r.Discard();
    readerDone.Close();
  });

  // The waiter: once the agent has exited, its output gets a little while to
  // drain (children of the agent may hold it open); a stop message that
  // cannot be written is given up once the grace has passed.
  std::jthread waiter([&] {
    int i = base::WaitFirst({On(p.Exited()), On(finish), On(ctx)});
    if (i == 2) {
      i = base::WaitFirst({On(p.Exited()), On(finish)}, t.grace);
      if (i == -1) {
        in->abandon();
        i = base::WaitFirst({On(p.Exited()), On(finish)});
      }
    }
    if (i != 0) return;
    if (base::WaitFirst({On(readerDone), On(finish)}, t.drain) == -1) stopReading.Close();
  });

  std::vector<std::jthread> stoppers;
  if (c.input) {
    // A prompt may be larger than the pipe: written by a thread of its own.
    stoppers.emplace_back([in, text = *c.input] {
      in->write(text);
      in->closeWhenWritten();
    });
  }
  if (c.start) c.start(send);
  bool done = false;
  bool watching = true;
  std::optional<base::Clock::time_point> graceEnd;
  for (;;) {
    // The context and the grace come before lines, so a chatty agent cannot
    // hold them off.
    std::vector<base::Waitable> items;
    if (watching) items.push_back(On(ctx));
    if (graceEnd) items.push_back(base::At(*graceEnd));
    items.push_back(OnReadable(lines));
    int i = base::WaitFirst(items);
    if (watching && i == 0) {
      watching = false;
      graceEnd = base::Clock::now() + t.grace;
      if (c.stopSignal != 0) p.SignalGroup(c.stopSignal);
      if (c.stop) {
        if (auto message = c.stop()) stoppers.emplace_back([in, m = std::move(*message)] { in->send(m); });
      }
      continue;
    }
    if (i != int(items.size()) - 1) break;  // the grace is over
    auto line = lines.TryPop();
    if (!line) {
      if (lines.Closed()) break;  // end of output
      continue;
    }
    bool finished = c.onLine && c.onLine(*line, send);
    taken.Raise();
    if (finished) {
      done = true;
      break;
    }
  }

  quitReading.Close();
  in->close();
  std::optional<base::proc::Exit> exit = p.Wait(t.exitWait);
  // Whether or not it exited, no child of the agent outlives the run; each is
  // asked to go first (a git the agent started removes its locks then).
  p.EndGroup(t.grace);
  stopReading.Close();
  p.Drain(t.drain);
  finish.Close();
  reader.join();
  waiter.join();
  stoppers.clear();
  return talked{.done = done, .exit = exit, .errors = p.Stderr()};
}

std::optional<base::Error> talk(const base::Context& ctx, const std::string& name, const conversation& c) {
  auto ended = converse(ctx, c);
  if (!ended) return ended.error();
  if (auto err = ctx.Err()) return *err;
  if (ended->done) return std::nullopt;
  std::string reason(base::TrimSpace(ended->errors));
  if (reason.empty() && ended->exit && !ended->exit->Ok()) reason = ended->exit->Text();
  return base::Error(fmt::format("{} stopped early: {}", name, reason));
}

}  // namespace ovrin::program
