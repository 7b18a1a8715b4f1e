/*
 * Starts child processes by posix_spawn and talks to them over three descriptors, either for one
 * run to the end or as a helper that answers framed messages. Both ways share one pattern: spawn
 * the child, poll with a deadline, drain without blocking, then kill or reap, and turn the wait
 * status into a SubprocessResult. A helper's state lives in SubprocessChild between exchanges, and
 * a failed exchange ends it, so the caller must start it again. The rest runs inside a helper:
 * reading and writing messages on blocking descriptors, and setting limits on its own process.
 */
#include "system/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

// Handed to posix_spawn as it stands, so a child gets this process's environment unchanged.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Bounds only what is kept of standard error. Later bytes are still read and dropped, so a child
// that writes a lot there does not block on a full pipe.
constexpr std::size_t kMaxErrorText = 64 * 1024;

// A file descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over without closing it; from here on the caller must close it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held now, if there is one, before taking the new one. With no argument
  // it just closes, which is how the child's input is ended.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Reads what is there without blocking, keeping at most `keep` bytes in all;
// false at the end of the stream.
bool drain(int fd, std::string* into, std::size_t keep) {
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      // Bytes beyond the cap are read but not stored. With `keep` 65536, 65000 bytes held and 1000
      // just read, room is 536, so 536 are appended and 464 dropped.
      const std::size_t room = into->size() < keep ? keep - into->size() : 0;
      into->append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Waits for the child until `deadline`; false when it is still running then.
bool reap(pid_t pid, Clock::time_point deadline, int* status, rusage* usage) {
  for (;;) {
    const pid_t done = ::wait4(pid, status, WNOHANG, usage);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;  // not ours any more: nothing to wait for
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

std::string subprocess_signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGABRT:
      return "SIGABRT";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGTERM:
      return "SIGTERM";
    default:
      return fmt::format("signal {0}", signal);
  }
}

bool subprocess_signal_is_crash(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGABRT || signal == SIGILL || signal == SIGFPE;
}

std::string subprocess_input_text(const SubprocessResult& result) {
  if (result.input_error == 0) return {};
  return fmt::format("; it stopped taking its input after {0} of {1} ({2})", subprocess_size_text(result.input_taken),
                     subprocess_size_text(result.input_bytes), std::strerror(result.input_error));
}

namespace {

// The descriptors of a child just started; each is ours to close.
struct Spawned {
  // Unlike the descriptors, the process is not cleaned up with this struct: whoever receives it
  // must reap the pid, or the ended child stays a zombie.
  pid_t pid = -1;
  Fd input, output, errors;
};

// Starts `argv` with its standard streams connected to new descriptors of ours
// (non-blocking). False with `failure` set when it could not be started.
bool spawn(const std::vector<std::string>& argv, Spawned* child, std::string* failure) {
  if (argv.empty()) {
    *failure = "no program was named";
    return false;
  }
  // Standard input is a socket so that writing to a child that already ended
  // fails with EPIPE instead of raising SIGPIPE in this process.
  int input_pair[2] = {-1, -1};
  int output_pipe[2] = {-1, -1};
  int error_pipe[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_pair) != 0) {
    *failure = fmt::format("no socket for its input: {0}", std::strerror(errno));
    return false;
  }
  // Each pair goes into owners at once, so every early return below closes what was made so far.
  // The child's ends also close when this function returns; if this process kept the write ends
  // open, the output would never reach its end.
  Fd input_ours(input_pair[0]), input_theirs(input_pair[1]);
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) {
    *failure = fmt::format("no pipe for its output: {0}", std::strerror(errno));
    return false;
  }
  Fd output_ours(output_pipe[0]), output_theirs(output_pipe[1]);
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    *failure = fmt::format("no pipe for its errors: {0}", std::strerror(errno));
    return false;
  }
  Fd error_ours(error_pipe[0]), error_theirs(error_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps exactly these
  // three; every descriptor this function made is close-on-exec otherwise.
  posix_spawn_file_actions_adddup2(&actions, input_theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_theirs.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error_theirs.get(), STDERR_FILENO);
  // posix_spawn wants pointers to mutable characters, so the arguments are copied. The pointers
  // stay valid because `args` is not changed after they are taken.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (std::string& a : args) arg_pointers.push_back(a.data());
  // The argument array must end with a null pointer.
  arg_pointers.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number itself rather than setting errno, hence strerror(spawned) below.
  const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *failure = fmt::format("<{0}> could not be started: {1}", argv[0], std::strerror(spawned));
    return false;
  }
  // Only our ends become non-blocking. The child's ends have file status flags of their own, so it
  // still sees ordinary blocking streams.
  for (int fd : {input_ours.get(), output_ours.get(), error_ours.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // `child` is filled in only after everything succeeded; on failure it is left as it was.
  child->pid = pid;
  child->input.reset(input_ours.release());
  child->output.reset(output_ours.release());
  child->errors.reset(error_ours.release());
  return true;
}

// Counts on the steady clock, so setting the system time does not move a deadline. Fractions of a
// second hold: 0.5 gives half a second after `start`.
Clock::time_point deadline_after(Clock::time_point start, double seconds) {
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// How a child that was reaped (or killed and reaped) ended, into `result`.
void record_end(int status, const rusage& usage, bool timed_out, bool overflowed, std::size_t cap, double wall_seconds,
                SubprocessResult* result) {
  result->peak_memory_kb = static_cast<uint64_t>(std::max<long>(usage.ru_maxrss, 0));
  // The order of the cases matters. A child killed here for its output or its time also shows
  // SIGKILL in `status`, so those two reasons are tested first; otherwise they would be reported
  // as a signal from elsewhere.
  if (overflowed) {
    result->end = SubprocessEnd::OutputTooLarge;
    result->output.clear();
    result->failure = fmt::format("its output passed {0}", subprocess_size_text(cap));
  } else if (timed_out) {
    result->end = SubprocessEnd::TimedOut;
    result->failure = fmt::format("it ran past its time limit of {0:g} s", wall_seconds);
  } else if (WIFSIGNALED(status)) {
    result->end = SubprocessEnd::Signalled;
    result->signal = WTERMSIG(status);
    if (subprocess_signal_is_crash(result->signal)) {
      result->failure = fmt::format("it crashed ({0})", subprocess_signal_name(result->signal));
    } else if (result->signal == SIGXCPU) {
      result->failure = fmt::format("it ran past its processor time limit (signal {0}, SIGXCPU)", result->signal);
    } else {
      result->failure =
          fmt::format("it was killed by signal {0} ({1})", result->signal, subprocess_signal_name(result->signal));
    }
  } else {
    result->end = SubprocessEnd::Exited;
    // `failure` stays empty for an ordinary exit, whatever the status; subprocess_exchange relies
    // on that to add its own text.
    result->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

// Kills the child unless `ended` says it ended by itself, and reaps it.
void kill_and_reap(pid_t pid, bool ended, Clock::time_point deadline, int* status, rusage* usage) {
  // A child that seems to have ended gets until `deadline` to be reaped with its own status. If it
  // is still running then, it falls through to the kill.
  if (ended && reap(pid, deadline, status, usage)) return;
  ::kill(pid, SIGKILL);
  // Blocks without a limit, which is fine after SIGKILL, and starts again only when a signal
  // interrupted the wait.
  while (::wait4(pid, status, 0, usage) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Input, output and errors are served in one loop because a child may write before it has read
// everything; sending all the input first could leave both sides waiting on full buffers.
SubprocessResult subprocess_run(const std::vector<std::string>& argv, std::string_view input, double wall_seconds,
                                std::size_t max_output) {
  SubprocessResult result;
  Spawned child;
  const Clock::time_point start = Clock::now();
  // `end` is still NotStarted from its default here, and spawn has set `failure`.
  if (!spawn(argv, &child, &result.failure)) return result;

  // Measured from before the spawn, so the time taken to start the child counts towards its limit.
  const Clock::time_point deadline = deadline_after(start, wall_seconds);
  std::size_t written = 0;
  result.input_bytes = input.size();
  // With nothing to send, closing at once lets the child see the end of its input instead of
  // waiting for it.
  if (input.empty()) child.input.reset();
  bool output_open = true, errors_open = true, timed_out = false, overflowed = false;
  while (output_open || errors_open) {
    // Whole milliseconds, rounded towards zero: with 0.7 ms left this is 0 and counts as timed
    // out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    if (output_open) fds[count++] = {child.output.get(), POLLIN, 0};
    if (errors_open) fds[count++] = {child.errors.get(), POLLIN, 0};
    if (child.input.get() >= 0) fds[count++] = {child.input.get(), POLLOUT, 0};
    // Waits at most 100 ms a turn, and less near the deadline. What poll reports per descriptor is
    // not looked at: all are non-blocking, so trying each one is harmless.
    const int ready = ::poll(fds.data(), count, static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno != EINTR) break;
    // One byte more than allowed is kept so that passing the cap can be seen. With a cap of 100,
    // 101 stored bytes mean too much, while exactly 100 are still accepted.
    if (output_open) output_open = drain(child.output.get(), &result.output, max_output + 1);
    if (errors_open) errors_open = drain(child.errors.get(), &result.errors, kMaxErrorText);
    if (result.output.size() > max_output) {
      overflowed = true;
      break;
    }
    if (child.input.get() >= 0) {
      // MSG_NOSIGNAL turns a closed far end into EPIPE. A full buffer gives EAGAIN, which leaves
      // `written` alone, so the same bytes are offered again next turn.
      const ssize_t n = ::send(child.input.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
      const bool broken = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      if (broken) result.input_error = errno;
      // All of it, or a child that stopped reading: its end of input either way.
      if (written == input.size() || broken) child.input.reset();
    }
  }

  int status = 0;
  rusage usage{};
  const bool ended = !timed_out && !overflowed;
  // Closed streams do not prove that the process has ended. It gets the rest of the same wall time
  // to exit, and is then treated as timed out.
  if (ended && !reap(child.pid, deadline, &status, &usage)) timed_out = true;
  if (!ended || timed_out) kill_and_reap(child.pid, false, deadline, &status, &usage);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.input_taken = written;
  record_end(status, usage, timed_out, overflowed, max_output, wall_seconds, &result);
  return result;
}

SubprocessChild::~SubprocessChild() { subprocess_stop(this); }

bool subprocess_running(const SubprocessChild& child) { return child.pid > 0; }

bool subprocess_start(SubprocessChild* child, const std::vector<std::string>& argv, std::string* failure) {
  // A running helper is kept even if `argv` differs from what it was started with; stop it first
  // to change the program.
  if (subprocess_running(*child)) return true;
  Spawned spawned;
  if (!spawn(argv, &spawned, failure)) return false;
  child->pid = spawned.pid;
  // Ownership moves from the Fd objects to plain integers, which subprocess_stop closes.
  child->input = spawned.input.release();
  child->output = spawned.output.release();
  child->errors = spawned.errors.release();
  // Leftovers of an earlier helper are dropped here and not in subprocess_stop, since half a
  // message from the old one would be taken for the start of a reply from the new one.
  child->received.clear();
  child->error_text.clear();
  child->exchanges = 0;
  return true;
}

void subprocess_stop(SubprocessChild* child) {
  if (child->pid > 0) {
    int status = 0;
    rusage usage{};
    kill_and_reap(child->pid, false, Clock::now(), &status, &usage);
  }
  // Setting the pid and descriptors to -1 makes a second call do nothing, so an explicit stop
  // followed by the destructor is fine.
  child->pid = -1;
  for (int* fd : {&child->input, &child->output, &child->errors}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Each turn first looks for a whole reply in `received`, then polls, drains and sends. Only a
// reply leaves the helper running; every other way out of the loop reaps it and closes its
// descriptors.
SubprocessResult subprocess_exchange(SubprocessChild* child, std::string_view request, bool send, double wall_seconds,
                                     std::size_t max_reply) {
  SubprocessResult result;
  if (!subprocess_running(*child)) {
    result.failure = "no helper is running";
    return result;
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = deadline_after(start, wall_seconds);
  std::string message;
  if (send) {
    // The length goes in front of the request: a request of 5 bytes becomes a message of 13, and
    // `input_bytes` reports 13.
    const uint64_t size = request.size();
    message.append(reinterpret_cast<const char*>(&size), sizeof size);
    message.append(request);
  }
  std::size_t written = 0;
  result.input_bytes = message.size();
  bool output_open = true, timed_out = false, overflowed = false, replied = false;
  while (output_open) {
    // A whole message may already be there (the helper wrote two at once).
    if (child->received.size() >= sizeof(uint64_t)) {
      uint64_t size = 0;
      std::memcpy(&size, child->received.data(), sizeof size);
      // Judged from the length alone, before the body has arrived, so an oversized reply is not
      // collected first.
      if (size > max_reply) {
        overflowed = true;
        break;
      }
      // Subtracting the 8 length bytes from what is held avoids an overflow that adding them to
      // `size` could cause. The request must also be out completely, or its unsent rest would be
      // missing from the stream when the next one follows.
      if (child->received.size() - sizeof size >= size && written == message.size()) {
        result.output = child->received.substr(sizeof size, size);
        // Removes just this message; bytes of a following one stay for the next exchange, which
        // can then answer without polling.
        child->received.erase(0, sizeof size + size);
        replied = true;
        break;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = {child->output, POLLIN, 0};
    if (child->errors >= 0) fds[count++] = {child->errors, POLLIN, 0};
    if (written < message.size()) fds[count++] = {child->input, POLLOUT, 0};
    const int ready = ::poll(fds.data(), count, static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno != EINTR) break;
    // Room for the length, the largest reply and one byte to show an overrun: with `max_reply`
    // 100, up to 109 bytes are kept, and 109 is over the 108 allowed.
    output_open = drain(child->output, &child->received, max_reply + sizeof(uint64_t) + 1);
    if (child->errors >= 0 && !drain(child->errors, &child->error_text, kMaxErrorText)) {
      ::close(child->errors);
      // A helper may close its standard error and go on working, so this ends only the reading of
      // it, not the exchange.
      child->errors = -1;
    }
    if (child->received.size() > max_reply + sizeof(uint64_t)) {
      overflowed = true;
      break;
    }
    if (written < message.size()) {
      const ssize_t n = ::send(child->input, message.data() + written, message.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // It stopped reading: what it wrote or how it ends tells the rest, and
        // how far it read is kept to say so.
        result.input_error = errno;
        // Saved before `written` is set to the full size. That setting stops further sends and
        // lets a reply already on its way be accepted, but it no longer says how much was taken.
        result.input_taken = written;
        written = message.size();
      }
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.input_error == 0) result.input_taken = written;
  if (replied) {
    ++child->exchanges;
    result.end = SubprocessEnd::Replied;
    return result;
  }
  // The helper is gone or must go: whatever it wrote last to standard error says why.
  if (child->errors >= 0) drain(child->errors, &child->error_text, kMaxErrorText);
  int status = 0;
  rusage usage{};
  // True when the output closed or poll failed. The helper then gets up to 2 seconds to end by
  // itself, so its real status or signal can be reported; after an overrun it is killed at once.
  const bool ended = !timed_out && !overflowed;
  // A closed output with the process still running for long is as good as hung.
  kill_and_reap(child->pid, ended, ended ? Clock::now() + std::chrono::seconds(2) : Clock::now(), &status, &usage);
  // Cleared before subprocess_stop below, which then only closes the descriptors; a reaped pid may
  // already belong to another process and must not be signalled.
  child->pid = -1;
  result.errors = child->error_text;
  record_end(status, usage, timed_out, overflowed, max_reply, wall_seconds, &result);
  if (result.end == SubprocessEnd::Exited && result.failure.empty()) {
    result.failure = fmt::format("it ended with status {0} before it replied", result.exit_code);
  }
  result.failure += subprocess_input_text(result);
  subprocess_stop(child);
  return result;
}

bool subprocess_read_message(int fd, std::string* message, std::size_t max_bytes, uint64_t* too_large) {
  if (too_large) *too_large = 0;
  // read may return fewer bytes than asked for, so this goes on until all have come. The end of
  // the input halfway through a message gives false, just like an error.
  const auto read_exactly = [fd](char* into, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::read(fd, into, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      into += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  uint64_t size = 0;
  if (!read_exactly(reinterpret_cast<char*>(&size), sizeof size)) return false;
  // Checked before the resize, so a wrong length cannot make this process allocate that much.
  if (size > max_bytes) {
    if (too_large) *too_large = size;
    return false;
  }
  // A length of 0 is a valid message: nothing more is read and the result is true with an empty
  // string.
  message->resize(size);
  return read_exactly(message->data(), size);
}

// Length and body go out from one buffer, and a short write continues where it stopped. A message
// of 3 bytes is 11 on the stream.
bool subprocess_write_message(int fd, std::string_view message) {
  const uint64_t size = message.size();
  std::string bytes(reinterpret_cast<const char*>(&size), sizeof size);
  bytes.append(message);
  std::string_view left = bytes;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Uses a larger unit only when the size is a whole number of it, so no text is rounded: 3145728
// gives "3 MiB", 1049600 gives "1025 KiB" and 1536 gives "1536 bytes".
std::string subprocess_size_text(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0) return fmt::format("{0} MiB", bytes >> 20);
  if (bytes >= (uint64_t{1} << 10) && bytes % (uint64_t{1} << 10) == 0) return fmt::format("{0} KiB", bytes >> 10);
  return fmt::format("{0} bytes", bytes);
}

bool process_memory_limit_available() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

// Stops at the first limit the system refuses; those set before it stay in force.
bool process_limit_self(const ProcessLimits& limits, std::string* error) {
#if defined(__GLIBC__)
  // One arena for every thread: glibc reserves 64 MiB of address space per thread
  // arena, which would count against the limit without being used.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  // Sets the soft and the hard limit to the same value, so an unprivileged process cannot raise it
  // again later. If the hard limit is already 1 GiB and 4 GiB is asked for, both become 1 GiB and
  // the call still succeeds.
  const auto set = [error](int resource, uint64_t value, const char* what) {
    rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    rlimit current{};
    if (::getrlimit(resource, &current) == 0 && current.rlim_max != RLIM_INFINITY && current.rlim_max < value) {
      limit.rlim_cur = limit.rlim_max = current.rlim_max;  // never raise a limit set from outside
    }
    if (::setrlimit(resource, &limit) != 0) {
      *error = fmt::format("the {0} limit could not be set: {1}", what, std::strerror(errno));
      return false;
    }
    return true;
  };
  if (!set(RLIMIT_CORE, 0, "core file")) return false;
  if (limits.address_space_bytes && process_memory_limit_available() &&
      !set(RLIMIT_AS, limits.address_space_bytes, "address space")) {
    return false;
  }
  if (limits.cpu_seconds && !set(RLIMIT_CPU, limits.cpu_seconds, "processor time")) return false;
  return true;
}

uint64_t process_address_space_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long pages = 0;
  // The first number in statm is the total program size in pages: 25600 pages of 4096 bytes make
  // 104857600 bytes, or 100 MiB.
  const int read = std::fscanf(statm, "%llu", &pages);
  std::fclose(statm);
  const long page = ::sysconf(_SC_PAGESIZE);
  return read == 1 && page > 0 ? pages * static_cast<uint64_t>(page) : 0;
}

bool process_address_space_allow(uint64_t above_now, std::string* error) {
  if (!process_memory_limit_available()) return true;
  rlimit limit{};
  // Only the soft limit moves in this function. The hard one set by process_limit_self stays as
  // the ceiling, and an unlimited hard value means there is nothing to adjust.
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return true;
  const uint64_t now = process_address_space_bytes();
  const uint64_t room = now < limit.rlim_max ? limit.rlim_max - now : 0;
  // Comparing with the room left, rather than adding first, keeps a huge `above_now` from wrapping
  // round. With a ceiling of 4 GiB and 1 GiB held, asking for 2 GiB gives 3 GiB, and asking for 5
  // GiB gives the ceiling.
  const uint64_t wanted = above_now > room ? limit.rlim_max : now + above_now;
  limit.rlim_cur = static_cast<rlim_t>(wanted);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) {
    *error = fmt::format("the address space limit could not be moved: {0}", std::strerror(errno));
    return false;
  }
  return true;
}

bool process_end_with_parent(std::string* error) {
#if defined(__linux__)
  // Read before the request, because a process whose parent ends is given a new one; a different
  // number afterwards shows that this happened in between.
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    *error = fmt::format("no end with the parent: {0}", std::strerror(errno));
    return false;
  }
  // The parent may have ended before the request took effect.
  if (::getppid() != parent) {
    *error = "the parent is gone";
    return false;
  }
#else
  (void)error;
#endif
  return true;
}

// A size below PTHREAD_STACK_MIN is raised to it. `work` should handle its own exceptions, since
// nothing catches them on the new thread.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
  pthread_t thread;
  const auto entry = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  // Passes the address of the caller's `work` without copying it. That holds because the join
  // below keeps this call from returning before the thread is done.
  const int made = ::pthread_create(&thread, &attributes, entry, const_cast<std::function<void()>*>(&work));
  ::pthread_attr_destroy(&attributes);
  if (made != 0) return false;
  ::pthread_join(thread, nullptr);
  return true;
}

std::filesystem::path executable_folder() {
  std::error_code error;
  // The overload with an error code reports a failed lookup through `error` instead of throwing,
  // and the result is then an empty path.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}
