// The process-wide log: one printf-style function writing to "app_log.txt" in the
// working directory and, while console echo is on, to standard output.
//
// Every caller formats its line as [function : line]"message"; errors start with
// the red escape sequence and warnings with the yellow one. The LOG_* macros below
// produce exactly that shape and end the console line with log_reset_color().
#pragma once

#include <string>

#if defined(__GNUC__)
#define KESTRUNE_PRINTF_FORMAT(a, b) __attribute__((format(printf, a, b)))
#else
#define KESTRUNE_PRINTF_FORMAT(a, b)
#endif

// Largest message in bytes including the terminator; longer text is cut.
inline constexpr int kLogMessageSize = 32768;

// Console echo of the log; on at start, switched off in player mode.
void log_set_console_echo(bool on);
bool log_console_echo();

void log_printf(const char* format, ...) KESTRUNE_PRINTF_FORMAT(1, 2);

// Writes the default colour and a line break to standard output while echo is on.
void log_reset_color();

// Closes the log file and forgets that it was opened, so the next message opens
// "app_log.txt" in the current working directory again (a test's log capture
// points the log at its own folder this way). The log is not module state of the
// process-state owner: it must outlive every state whose destructor logs.
void log_close_file();

// Keeps the log off any file for the rest of the process: messages are only
// echoed (when echo is on). For a helper process that shares the program's
// working folder, where opening "app_log.txt" would empty the program's log.
void log_without_file();

#define KLOG_COLOR_RED "\033[31m"
#define KLOG_COLOR_YELLOW "\033[33m"

#define LOG_INFO(fmt_, ...)                                                        \
  do {                                                                             \
    log_printf("[%s : %4d]\"" fmt_ "\"", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    log_reset_color();                                                             \
  } while (0)

#define LOG_WARN(fmt_, ...)                                                        \
  do {                                                                             \
    log_printf(KLOG_COLOR_YELLOW "[%s : %4d]\"" fmt_ "\"", __func__,               \
               __LINE__ __VA_OPT__(, ) __VA_ARGS__);                               \
    log_reset_color();                                                             \
  } while (0)

#define LOG_ERROR(fmt_, ...)                                                       \
  do {                                                                             \
    log_printf(KLOG_COLOR_RED "[%s : %4d]\"" fmt_ "\"", __func__,                  \
               __LINE__ __VA_OPT__(, ) __VA_ARGS__);                               \
    log_reset_color();                                                             \
  } while (0)
