/*
 * Spawns the opener with the caller's environment, then hands its pid to a detached thread that
 * waits for it and drops the exit status.
 */
#include "system/open_folder.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <vector>

#include "system/log.h"

extern char** environ;

bool open_folder(const std::string& folder) {
  std::string program = "xdg-open";
  std::string argument = folder;
  // The spawn call takes non-const pointers ended by a null, hence the local copies.
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // The error number is returned, not left in errno.
  const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    LOG_ERROR("Failed to open folder <%s>: xdg-open could not be started (%s)", folder.c_str(), std::strerror(error));
    return false;
  }
  // Reaped when it ends, so no zombie stays behind; nobody waits for the browser.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}
