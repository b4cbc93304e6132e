// The line-oriented conversation driver: one agent process, messages written
// to its standard input, its output handed to the adapter line by line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/base/mutex.h"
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
    base::MutexLock l(mu_);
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
    base::MutexLock l(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Held for a whole line's write, so that lines from several senders never
  // mix; an abandoned write ends at once.
  base::Mutex mu_;
  int fd_ OVRIN_GUARDED_BY(mu_);
  base::Signal abandon_;
};

// Starts the agent; its standard input is handed to the senders.
base::Result<std::pair<std::unique_ptr<base::proc::Process>, std::shared_ptr<input>>> startAgent(
    const conversation& c) {
  std::vector<std::string> extra = c.req.Env;
  extra.insert(extra.end(), c.extraEnv.begin(), c.extraEnv.end());
  base::proc::Spec spec{.path = c.req.Binary,
                        .args = c.args,
                        .dir = c.req.Dir,
                        .env = mergeEnv(environment(c.req.Binary), extra),
                        .stdinMode = base::proc::In::Pipe,
                        .stdoutMode = base::proc::Out::Pipe,
                        .stderrMode = base::proc::Out::Tail,
                        .tailLimit = 4000,
                        .newGroup = true};
  auto started = base::proc::Process::Start(std::move(spec));
  if (!started) return base::Fail(started.error());
  std::unique_ptr<base::proc::Process> p = std::move(*started);
  int inFd = ::fcntl(p->StdinFd(), F_DUPFD_CLOEXEC, 0);
  p->CloseStdin();
  if (inFd < 0) {
    p->EndGroup(c.req.Timings.grace);
    return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  return std::make_pair(std::move(p), std::make_shared<input>(inFd));
}

// One conversation with a started agent: a reader thread hands its output
// over line by line, a waiter thread watches for its exit, and the calling
// thread hands each line to the adapter until it is done, the output ends,
// or a stop has had its grace.
class exchange {
 public:
  exchange(const base::Context& ctx, const conversation& c, base::proc::Process& p, std::shared_ptr<input> in)
      : ctx_(ctx), c_(c), t_(c.req.Timings), p_(p), in_(std::move(in)), send_([in = in_](const json& v) {
          in->send(v);
        }) {}

  talked run() {
    reader_ = std::jthread([this] { read(); });
    waiter_ = std::jthread([this] { watchExit(); });
    if (c_.input) {
      // A prompt may be larger than the pipe: written by a thread of its own.
      stoppers_.emplace_back([in = in_, text = *c_.input] {
        in->write(text);
        in->closeWhenWritten();
      });
    }
    if (c_.start) c_.start(send_);
    bool done = dispatch();
    return finish(done);
  }

 private:
  // One line at a time, as a view into the reader's buffer: the reader waits
  // until the loop is done with it, so a slow handler slows the agent instead
  // of growing memory, and no line is copied. Giving up on the output only
  // ends the waiting for more of it: what the agent wrote before it went is
  // still handed over.
  void read() {
    lineReader r(p_.StdoutFd(), stopReading_);
    while (auto line = r.Next()) {
      if (quitReading_.IsClosed() || !lines_.TryPush(*line)) break;
      if (base::WaitFirst({On(quitReading_), On(taken_)}) != 1) break;
    }
    lines_.Close();
    r.Discard();
    readerDone_.Close();
  }

  // Once the agent has exited, its output gets a little while to drain
  // (children of the agent may hold it open); a stop message that cannot be
  // written is given up once the grace has passed.
  void watchExit() {
    int i = base::WaitFirst({On(p_.Exited()), On(finished_), On(ctx_)});
    if (i == 2) {
      i = base::WaitFirst({On(p_.Exited()), On(finished_)}, t_.grace);
      if (i == -1) {
        in_->abandon();
        i = base::WaitFirst({On(p_.Exited()), On(finished_)});
      }
    }
    if (i != 0) return;
    if (base::WaitFirst({On(readerDone_), On(finished_)}, t_.drain) == -1) stopReading_.Close();
  }

  // Asks the agent to stop: its signal and its stop message, once.
  void askToStop() {
    if (c_.stopSignal != 0) p_.SignalGroup(c_.stopSignal);
    if (c_.stop) {
      if (auto message = c_.stop()) stoppers_.emplace_back([in = in_, m = std::move(*message)] { in->send(m); });
    }
  }

  // Hands the lines to the adapter; true when it said it was done.
  bool dispatch() {
    bool watching = true;
    std::optional<base::Clock::time_point> graceEnd;
    for (;;) {
      // The context and the grace come before lines, so a chatty agent
      // cannot hold them off.
      std::vector<base::Waitable> items;
      if (watching) items.push_back(On(ctx_));
      if (graceEnd) items.push_back(base::At(*graceEnd));
      items.push_back(OnReadable(lines_));
      int i = base::WaitFirst(items);
      if (watching && i == 0) {
        watching = false;
        graceEnd = base::Clock::now() + t_.grace;
        askToStop();
        continue;
      }
      if (i != int(items.size()) - 1) return false;  // the grace is over
      auto line = lines_.TryPop();
      if (!line) {
        if (lines_.Closed()) return false;  // end of output
        continue;
      }
      bool finished = c_.onLine && c_.onLine(*line, send_);
      taken_.Raise();
      if (finished) return true;
    }
  }

  talked finish(bool done) {
    quitReading_.Close();
    in_->close();
    std::optional<base::proc::Exit> exit = p_.Wait(t_.exitWait);
    // Whether or not it exited, no child of the agent outlives the run; each
    // is asked to go first (a git the agent started removes its locks then).
    p_.EndGroup(t_.grace);
    stopReading_.Close();
    p_.Drain(t_.drain);
    finished_.Close();
    reader_.join();
    waiter_.join();
    stoppers_.clear();
    return talked{.done = done, .exit = exit, .errors = p_.Stderr()};
  }

  const base::Context& ctx_;
  const conversation& c_;
  const Timings& t_;
  base::proc::Process& p_;
  std::shared_ptr<input> in_;
  Send send_;
  base::Queue<std::string_view> lines_{1};
  base::Notice taken_;        // the loop is done with the line it took
  base::Signal quitReading_;  // the loop is over: read and drop the rest
  base::Signal stopReading_;  // give up on the output altogether
  base::Signal readerDone_;
  base::Signal finished_;  // the conversation is over
  // Last, so that they are joined before what they use goes.
  std::vector<std::jthread> stoppers_;
  std::jthread reader_, waiter_;
};

}  // namespace

base::Result<talked> converse(const base::Context& ctx, const conversation& c) {
  auto started = startAgent(c);
  if (!started) return base::Fail(started.error());
  auto& [process, in] = *started;
  return exchange(ctx, c, *process, in).run();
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
