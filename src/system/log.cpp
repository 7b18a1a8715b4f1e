/*
 * Sends each message to standard output and to a file opened by the first message. One mutex
 * guards the echo flag, the file handle and the record of whether an open was tried.
 */
#include "system/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex log_lock;
bool console_echo = true;
// True with a null log_file means that messages go to no file, after a failed open or
// log_without_file(); log_close_file() clears it, so the next message tries again.
bool log_file_tried = false;
FILE* log_file = nullptr;

constexpr const char* kLogFileName = "app_log.txt";

}  // namespace

void log_set_console_echo(bool on) {
  std::lock_guard<std::mutex> guard(log_lock);
  console_echo = on;
}

bool log_console_echo() {
  std::lock_guard<std::mutex> guard(log_lock);
  return console_echo;
}

void log_printf(const char* format, ...) {
  {
    std::lock_guard<std::mutex> guard(log_lock);
    if (!log_file_tried) {
      log_file_tried = true;
      log_file = std::fopen(kLogFileName, "w");
      if (!log_file && console_echo) {
        std::fputs(KLOG_COLOR_RED "Failed to initialize log file <app_log.txt>\033[39m\n", stdout);
        std::fflush(stdout);
      }
    }
  }

  // Formatting happens outside the lock so a long message never blocks others.
  char message[kLogMessageSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);

  // The lock was released for formatting, so another thread may have closed the file since;
  // log_file is tested again under it.
  std::lock_guard<std::mutex> guard(log_lock);
  if (console_echo) {
    std::fputs(message, stdout);
  }
  if (log_file) {
    std::fprintf(log_file, "%s\n", message);
    // Flushing per message keeps the lines already written if the process dies.
    std::fflush(log_file);
  }
}

void log_reset_color() {
  bool echo;
  {
    std::lock_guard<std::mutex> guard(log_lock);
    echo = console_echo;
  }
  if (echo) {
    std::fputs("\033[39m\n", stdout);
    std::fflush(stdout);
  }
}

void log_close_file() {
  std::lock_guard<std::mutex> guard(log_lock);
  if (log_file) {
    std::fclose(log_file);
  }
  log_file = nullptr;
  log_file_tried = false;
}

void log_without_file() {
  std::lock_guard<std::mutex> guard(log_lock);
  if (log_file) {
    std::fclose(log_file);
  }
  log_file = nullptr;
  log_file_tried = true;
}
