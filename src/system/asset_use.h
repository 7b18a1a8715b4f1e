// The asset-use list "resources_used.txt": one shell command per file the run
// read, copying it from the folder it was read from (the asset base path, made
// absolute with its links resolved) into "assets/" of the folder the list runs
// in, as `cp --parents '<folder><path>' assets/`. Every path is one POSIX shell
// word that no name can break out of; a path holding a line feed is written on
// one line too, as `f="$(printf '<path as a format>x')" && cp --parents "${f%x}"
// assets/`, which gives the same bytes.
#pragma once

#include <string>
#include <string_view>

// Appends the copy command of one asset (relative to the asset base path).
// The first call of a run truncates the file.
void resource_used_log(std::string_view relative_path);

// While one lives (a load whose entries name many files), the list is kept open
// and its lines are written in blocks, not with an open, a write and a close
// each; every line is in the file when the last of them ends. Lines from any
// thread go to the list in the order they come, as without it.
class AssetUseBatch {
 public:
  AssetUseBatch();
  ~AssetUseBatch();
  AssetUseBatch(const AssetUseBatch&) = delete;
  AssetUseBatch& operator=(const AssetUseBatch&) = delete;
};

// Quotes a text as one POSIX shell word.
std::string shell_quote(std::string_view text);

// The absolute folder written into the list (ends with "/") in place of the
// asset base path's, whatever that is.
void resource_used_set_dev_folder(std::string folder);

// Makes this process add its lines to a list another process of the same run
// began: a process the program starts to read files for it (the compiler
// process, which reads a shader's includes) never truncates the run's list.
void resource_used_join_run();

// Where the list is written instead of "resources_used.txt" in the working
// folder (the fuzz targets, which load millions of files, send it to /dev/null).
void resource_used_set_list_file(std::string path);

