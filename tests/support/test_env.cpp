/*
 * Implements the support layer that tests use for scratch folders, text files, log capture and
 * calls that may hang on a pipe. Temporary folders, working-directory changes and log capture are
 * held by objects that undo them on destruction, so cleanup follows scope. A log capture builds on
 * the other two: it enters its folder, closes the current log file, and later reads app_log.txt
 * from that folder.
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "system/log.h"

namespace testenv {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir(KESTRUNE_SOURCE_DIR);
  return dir;
}

const std::filesystem::path& binary_dir() {
  static const std::filesystem::path dir(KESTRUNE_BINARY_DIR);
  return dir;
}

std::filesystem::path program_file() { return KESTRUNE_PROGRAM_FILE; }

std::filesystem::path gen_production_file() { return KESTRUNE_GEN_PRODUCTION_FILE; }

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("kestrune_test_" + std::to_string(rd()) + std::to_string(rd()));
    // False means the name is already taken, so another is drawn; other failures throw, which
    // keeps the loop from spinning.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

std::string read_text_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  if (what.empty()) return 0;
  std::size_t n = 0;
  // Resumes past the whole match, so "aa" in "aaaa" is found at 0 and 2 and counts 2.
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Members are destroyed in reverse order, so cwd_ leaves the folder before own_ deletes it.
LogCapture::LogCapture() : own_(std::make_unique<TempDir>()), dir_(own_->path()), cwd_(dir_) {
  log_close_file();
  echo_before_ = log_console_echo();
  log_set_console_echo(false);
}

LogCapture::LogCapture(const std::filesystem::path& folder) : dir_(folder), cwd_(dir_) {
  log_close_file();
  echo_before_ = log_console_echo();
  log_set_console_echo(false);
}

LogCapture::~LogCapture() {
  // Closed while the working directory is still the capture's folder.
  log_close_file();
  log_set_console_echo(echo_before_);
}

std::string LogCapture::text() const { return read_text_file(dir_ / "app_log.txt"); }

void LogCapture::clear() {
  log_close_file();
  std::error_code ec;
  std::filesystem::remove(dir_ / "app_log.txt", ec);
}

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

bool returns_within(double seconds, const std::function<void()>& call,
                    const std::vector<std::filesystem::path>& pipes) {
  std::future<void> done = std::async(std::launch::async, call);
  // Decided before any pipe is touched, so a call released by the loop below still counts as late.
  const bool in_time = done.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    for (const std::filesystem::path& pipe : pipes) {
      // Without a reader a non-blocking open for writing fails at once, so the loop simply tries
      // again.
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  // Rethrows on this thread whatever the call threw.
  done.get();
  return in_time;
}

}  // namespace testenv
