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

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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

SubprocessResult subprocess_run(const std::vector<std::string>& argv, std::string_view input, double wall_seconds,
                                std::size_t max_output) {
  SubprocessResult result;
  if (argv.empty()) {
    result.failure = "no program was named";
    return result;
  }
  // Standard input is a socket so that writing to a child that already ended
  // fails with EPIPE instead of raising SIGPIPE in this process.
  int input_pair[2] = {-1, -1};
  int output_pipe[2] = {-1, -1};
  int error_pipe[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_pair) != 0) {
    result.failure = fmt::format("no socket for its input: {0}", std::strerror(errno));
    return result;
  }
  Fd input_ours(input_pair[0]), input_theirs(input_pair[1]);
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) {
    result.failure = fmt::format("no pipe for its output: {0}", std::strerror(errno));
    return result;
  }
  Fd output_ours(output_pipe[0]), output_theirs(output_pipe[1]);
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    result.failure = fmt::format("no pipe for its errors: {0}", std::strerror(errno));
    return result;
  }
  Fd error_ours(error_pipe[0]), error_theirs(error_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps exactly these
  // three; every descriptor this function made is close-on-exec otherwise.
  posix_spawn_file_actions_adddup2(&actions, input_theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_theirs.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error_theirs.get(), STDERR_FILENO);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (std::string& a : args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  pid_t pid = 0;
  const Clock::time_point start = Clock::now();
  const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.failure = fmt::format("<{0}> could not be started: {1}", argv[0], std::strerror(spawned));
    return result;
  }
  input_theirs.reset();
  output_theirs.reset();
  error_theirs.reset();
  for (int fd : {input_ours.get(), output_ours.get(), error_ours.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wall_seconds));
  std::size_t written = 0;
  if (input.empty()) input_ours.reset();
  bool output_open = true, errors_open = true, timed_out = false, overflowed = false;
  while (output_open || errors_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    if (output_open) fds[count++] = {output_ours.get(), POLLIN, 0};
    if (errors_open) fds[count++] = {error_ours.get(), POLLIN, 0};
    if (input_ours.get() >= 0) fds[count++] = {input_ours.get(), POLLOUT, 0};
    const int ready = ::poll(fds.data(), count, static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno != EINTR) break;
    if (output_open) output_open = drain(output_ours.get(), &result.output, max_output + 1);
    if (errors_open) errors_open = drain(error_ours.get(), &result.errors, kMaxErrorText);
    if (result.output.size() > max_output) {
      overflowed = true;
      break;
    }
    if (input_ours.get() >= 0) {
      const ssize_t n = ::send(input_ours.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
      // All of it, or a child that stopped reading: its end of input either way.
      if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        input_ours.reset();
      }
    }
  }

  int status = 0;
  rusage usage{};
  if (timed_out || overflowed || !reap(pid, deadline, &status, &usage)) {
    ::kill(pid, SIGKILL);
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    timed_out = !overflowed;
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.peak_memory_kb = static_cast<uint64_t>(std::max<long>(usage.ru_maxrss, 0));
  if (overflowed) {
    result.end = SubprocessEnd::Signalled;
    result.signal = SIGKILL;
    result.output.clear();
    result.failure = fmt::format("it wrote more than {0} bytes of output", max_output);
  } else if (timed_out) {
    result.end = SubprocessEnd::TimedOut;
    result.failure = fmt::format("it ran past its time limit of {0:g} s", wall_seconds);
  } else if (WIFSIGNALED(status)) {
    result.end = SubprocessEnd::Signalled;
    result.signal = WTERMSIG(status);
    result.failure = fmt::format("it crashed ({0})", subprocess_signal_name(result.signal));
  } else {
    result.end = SubprocessEnd::Exited;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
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

bool process_limit_self(const ProcessLimits& limits, std::string* error) {
#if defined(__GLIBC__)
  // One arena for every thread: glibc reserves 64 MiB of address space per thread
  // arena, which would count against the limit without being used.
  ::mallopt(M_ARENA_MAX, 1);
#endif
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

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
  pthread_t thread;
  const auto entry = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  const int made = ::pthread_create(&thread, &attributes, entry, const_cast<std::function<void()>*>(&work));
  ::pthread_attr_destroy(&attributes);
  if (made != 0) return false;
  ::pthread_join(thread, nullptr);
  return true;
}

std::filesystem::path executable_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}
