// Opening a folder in the desktop's file browser: "xdg-open" is started with the
// folder as its one argument, through the process-spawn call, never through a
// shell, so no character of a path can run a command. The call does not wait
// for the browser; the started process is reaped in the background.
#pragma once

#include <string>

// True when "xdg-open" could be started (found on PATH and spawned); false,
// logged with the folder and the reason, otherwise.
bool open_folder(const std::string& folder);
