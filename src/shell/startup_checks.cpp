#include "shell/startup_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/project.h"
#include "engine/shaders/preprocess.h"
#include "engine/shaders/shader_cache.h"
#include "shell/shipped_shaders.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/strings.h"

namespace fs = std::filesystem;

namespace {

// Refuses the start-up with the message; always false.
bool refuse(const std::string& message) {
  cmdline_report(CmdlineReport::kFatal, message);
  return false;
}

// The folder the asset base path names, for file-system calls.
fs::path asset_folder() {
  const std::string& base = dataBasePath();
  return base.empty() ? fs::path(".") : fs::path(base);
}

// True when the error is the file system saying "not there" (a missing part, or
// a part on the way that is a file), as opposed to "there, but not for you".
bool is_absent(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Most bytes of shader source the check of an asset folder reads in all while
// it preprocesses the folder's stages (each file once, each line again each time
// it is expanded). The shipped folder's 128 stages read 1.4 MB; 32 MiB is over
// twenty times that, twice what one build may read, and is read within a fraction
// of a second.
constexpr std::size_t kShaderCheckMaxBytes = std::size_t{32} << 20;

// The first shader file the program needs that the asset folder does not hold
// as a readable file inside it, or the first of its stages that does not
// preprocess; nothing when it holds them all and they all do.
struct ShaderProblem {
  std::string file;
  std::string included_by;  // "" for a file the program's code names
  std::string reason;       // why it cannot be read or preprocessed; empty when it is missing
  std::size_t missing = 0;  // how many of the files of the list are missing
  std::size_t needed = 0;   // how many files the list holds
};

// A shader file of the asset folder as the start-up checks it.
struct ShaderFileCheck {
  bool absent = false;  // not there
  std::string problem;  // why it cannot be read when it is there; "" when it is a readable regular file
};

ShaderFileCheck check_shader_file(const std::string& file) {
  ShaderFileCheck check;
  if (!dataConfinedPath(file)) {
    // The loads refuse a file that a link takes out of the asset folder.
    check.problem = "is not a file inside the asset folder";
    return check;
  }
  const std::string path = dataGetPath(file);
  // Opened without blocking and judged by what was opened: a named pipe at a
  // shader's name would otherwise hold the start in the open for good.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    check.absent = error == ENOENT || error == ENOTDIR;
    if (!check.absent) check.problem = std::string("cannot be read (") + std::strerror(error) + ")";
    return check;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    check.problem = "is not a regular file";
  }
  ::close(fd);
  return check;
}

// The first error of the preprocessor's, without the blanks around it.
std::string first_error(const std::vector<std::string>& errors) {
  if (errors.empty()) return "it failed";
  const std::string& error = errors.front();
  const std::size_t begin = error.find_first_not_of(" \t\n");
  const std::size_t end = error.find_last_not_of(" \t\n");
  return begin == std::string::npos ? "it failed" : error.substr(begin, end - begin + 1);
}

std::optional<ShaderProblem> first_shader_problem() {
  // The build-time list first (the program's own names and what the shipped
  // shaders include): every file of it is there and readable.
  std::optional<ShaderProblem> problem;
  std::size_t missing = 0;
  std::vector<std::string> stages;
  const std::span<const std::string_view> files = shipped_shader_files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string file(files[i]);
    const ShaderFileCheck check = check_shader_file(file);
    if (check.absent) {
      ++missing;
      if (!problem) problem = ShaderProblem{file, std::string(shipped_shader_included_by(i)), "", 0, 0};
    } else if (!check.problem.empty()) {
      if (!problem) problem = ShaderProblem{file, std::string(shipped_shader_included_by(i)), check.problem, 0, 0};
    } else if (shipped_shader_included_by(i).empty()) {
      stages.push_back(file);
    }
  }
  if (problem) {
    problem->missing = missing;
    problem->needed = files.size();
    return problem;
  }
  // Then the files the program's code names, preprocessed as its builds will
  // preprocess them, through the include lines of the folder's own files: the
  // folder given may hold other texts than the ones shipped with the program.
  // Every fault a build would meet (a file not there, a cycle, a nesting too
  // deep, a line too long, a text too large) ends the start instead of failing
  // the stages that meet it, and the reading is bounded as a whole.
  const std::optional<ShaderStagesProblem> failed = shaderPreprocessStages(stages, kShaderCheckMaxBytes);
  if (!failed) {
    return std::nullopt;
  }
  if (!failed->failed_include.empty()) {
    const ShaderFileCheck check = check_shader_file(failed->failed_include);
    if (check.absent) {
      return ShaderProblem{failed->failed_include, failed->included_by, "", 1, 0};
    }
  }
  return ShaderProblem{failed->stage, "", "cannot be preprocessed: " + first_error(failed->errors), 0, 0};
}

// Whether a new file can be made in the folder: one is made, written and removed
// (as the cache's own writes make theirs). The reason when not.
std::optional<std::string> cannot_write_in(const fs::path& folder) {
  const fs::path probe = folder / fmt::format(".write_check.{0}", static_cast<long>(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::string(std::strerror(errno));
  }
  const bool written = ::write(fd, "k", 1) == 1;
  const int error = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!written) {
    return std::string(std::strerror(error));
  }
  return std::nullopt;
}

// A folder as the project check compares it with others: where it resolves
// (links followed), and the device and inode of that folder and of each folder
// above it, up to the root. Both are compared, so that two ways to one folder
// that names alone do not show (a bind mount) are still seen as one.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
struct FolderPlace {
  fs::path resolved;
  std::vector<FolderIdentity> chain;  // the folder itself first, then each one above it
};

// The place of an existing folder; nothing when it is not one or cannot be resolved.
std::optional<FolderPlace> folder_place(const fs::path& path) {
  std::error_code ec;
  FolderPlace place;
  place.resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  for (fs::path at = place.resolved;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    place.chain.push_back({st.st_dev, st.st_ino});
    if (at == at.parent_path()) break;
  }
  return place;
}

bool same_folder(const FolderPlace& a, const FolderPlace& b) {
  return a.resolved == b.resolved || a.chain.front() == b.chain.front();
}

// Whether `inner` lies inside `outer` (below it, not the folder itself), by the
// components of their resolved paths or by a folder above `inner` being `outer`.
bool lies_inside(const FolderPlace& inner, const FolderPlace& outer) {
  if (same_folder(inner, outer)) return false;
  return dataPathWithin(outer.resolved, inner.resolved) ||
         std::find(inner.chain.begin() + 1, inner.chain.end(), outer.chain.front()) != inner.chain.end();
}

}  // namespace

bool command_line_usable() {
  if (const std::optional<std::string> problem = cmdline_problem()) {
    return refuse(*problem);
  }
  return true;
}

bool asset_folder_usable() {
  const std::string& base = dataBasePath();
  const fs::path folder = asset_folder();
  const std::string named = "Asset folder <" + base + ">";
  std::error_code ec;
  std::string problem;
  const fs::file_status folder_status = fs::status(folder, ec);
  if (ec && !is_absent(ec)) {
    problem = named + " cannot be read (" + ec.message() + ")";
  } else if (!fs::is_directory(folder_status)) {
    problem = named + " does not exist or is not a folder";
  } else if (const fs::file_status shaders = fs::status(folder / "shaders", ec); ec && !is_absent(ec)) {
    problem = named + " cannot be read (" + ec.message() + ")";
  } else if (!fs::is_directory(shaders)) {
    problem = named + " holds no shaders/ folder";
  } else if ([[maybe_unused]] fs::directory_iterator listing(folder / "shaders", ec); ec) {
    problem = named + ": its shaders/ folder cannot be read (" + ec.message() + ")";
  } else if (const std::optional<ShaderProblem> shader = first_shader_problem()) {
    // An included file is named with the file that needs it: the folder may hold
    // the file that the program names and still miss what that one includes.
    const std::string file = shader->included_by.empty()
                                 ? std::string(shader->file)
                                 : fmt::format("{0} (included by {1})", shader->file, shader->included_by);
    if (shader->reason.empty()) {
      problem = fmt::format("{0} lacks {1}", named, file);
      if (shader->missing > 1) {
        problem += fmt::format(" and {0} more of the {1} shader files the program needs", shader->missing - 1,
                               shader->needed);
      }
    } else {
      // A stage that cannot be preprocessed is the folder's own fault, not a
      // mistyped "-assets": the reason names the file and line to mend.
      return refuse(fmt::format("{0}: {1} {2}", named, file, shader->reason));
    }
  } else {
    return true;
  }
  // Without its shaders no program builds and every frame is black: a run on
  // such a folder is a mistyped or missing "-assets", not a production.
  return refuse(problem + " (give the folder that holds shaders/ and projects/ with -assets DIR)");
}

bool project_names_usable() {
  // The built-in lists name their folders themselves; only typed names are checked.
  if (!cmdlineHasOption("-project")) {
    return true;
  }
  // By name alone, before the asset folder is looked at: no file of any project
  // is opened when one of them would lead out of projects/.
  for (const std::string& name : cmdlineProjectList()) {
    // The project's files name it (the timeline lists its projects), and hold
    // UTF-8 only: read as U+FFFD it would name another folder.
    std::string repaired;
    if (const std::size_t replaced = utf8_valid_or_replaced(name, &repaired)) {
      return refuse(
          fmt::format("-project {0} is not UTF-8 text ({1} invalid {2}, shown as U+FFFD): the project's "
                      "files, which name it, hold UTF-8 only; rename its folder",
                      cmdline_shown_value(name), count_grouped(replaced), replaced == 1 ? "sequence" : "sequences"));
    }
    if (name == kSharedProjectName) {
      // Its resources.json is read into every project; loaded as a project, the
      // editor's save would write a graph and a timeline into it.
      return refuse(fmt::format("-project {0} is the folder of the resources every project shares, not a project",
                                cmdline_shown_value(name)));
    }
    const std::string relative = "projects/" + name;
    const std::optional<std::string> folded = dataFoldPath(relative);
    if (name.find('/') != std::string::npos || !folded || *folded != relative) {
      return refuse(
          fmt::format("-project {0} is not a folder name inside <{1}>: give the name alone (no \"/\", \"\\\", \":\", "
                      "\".\" or \"..\")",
                      cmdline_shown_value(name), dataGetPath("projects/")));
    }
  }
  return true;
}

namespace {

// What the look at a folder of projects/ found.
enum class FolderLook { kUsable, kAbsent, kRefused };

// Looks at the folder of projects/ of that name as the start looks at each
// project's folder, `named` naming it in the messages ("Project folder", ...):
// one that cannot be read, is a file, a link to nothing, or a link that leads out
// of projects/ or of the asset folder ends the start (refused, said). The reads
// of its files and the saves into it would refuse such a folder at every turn.
FolderLook look_at_folder(const std::string& name, const char* named) {
  const std::string relative = "projects/" + name;
  const fs::path path = dataGetPath(relative);
  const std::string folder = dataGetPath(relative) + "/";
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec && !is_absent(ec)) {
    refuse(fmt::format("{0} {1} cannot be read ({2})", named, cmdline_shown_value(folder), ec.message()));
    return FolderLook::kRefused;
  }
  if (fs::exists(status) && !fs::is_directory(status)) {
    // Neither a project nor a name one can be started under: the editor's save
    // could not make its folder.
    refuse(fmt::format("{0} {1} is a file, not a folder", named, cmdline_shown_value(folder)));
    return FolderLook::kRefused;
  }
  if (!fs::is_directory(status)) {
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      // Not a new project: nothing could be loaded from it and every save into
      // it would fail.
      const fs::path target = fs::read_symlink(path, ec);
      refuse(fmt::format("{0} {1} is a link to {2}, which does not exist", named, cmdline_shown_value(folder),
                         cmdline_shown_value(target.string())));
      return FolderLook::kRefused;
    }
    return FolderLook::kAbsent;
  }
  if (!dataResolvesInside(relative, "projects")) {
    refuse(fmt::format("{0} {1} is a link that leads out of <{2}>", named, cmdline_shown_value(folder),
                       dataGetPath("projects/")));
    return FolderLook::kRefused;
  }
  if (!dataResolvesInside(relative)) {
    // projects/ itself leads out.
    refuse(
        fmt::format("{0} {1} leads out of the asset folder <{2}>", named, cmdline_shown_value(folder), dataBasePath()));
    return FolderLook::kRefused;
  }
  return FolderLook::kUsable;
}

}  // namespace

bool project_folders_usable() {
  // The shared resources' folder first, as a project's: its resources.json is read
  // into every project and the editor's exit saves the shared gradients into it.
  // Unlike a project's, a missing one is nothing to say: a production may share
  // nothing.
  if (look_at_folder(kSharedProjectName, "Shared resources folder") == FolderLook::kRefused) {
    return false;
  }
  // Where each project's folder is, whatever links lead there, against the
  // shared resources' folder and the folders of the projects met so far. The
  // editor's exit save writes a project's files into its folder and its backups
  // into folders of that folder (pruning the old ones), so a folder that is, holds
  // or lies in the shared folder or another project's would write a graph and a
  // timeline into it, save over a backup "-load_backup" loads, or remove it.
  const std::optional<FolderPlace> shared = folder_place(dataGetPath(std::string("projects/") + kSharedProjectName));
  std::vector<std::pair<std::string, FolderPlace>> seen;
  // The built-in lists' projects too: an asset folder without them plays default
  // scenes all through.
  for (const Project* project : project_list()) {
    const std::string& name = project->name;
    const std::string relative = "projects/" + name;
    const fs::path path = dataGetPath(relative);
    const std::string folder = dataGetPath(relative) + "/";
    const FolderLook look = look_at_folder(name, "Project folder");
    if (look == FolderLook::kRefused) {
      return false;
    }
    if (look == FolderLook::kAbsent) {
      // How the editor starts a new project: the default scene, saved there at the end.
      cmdline_report(
          CmdlineReport::kWarning,
          fmt::format("Project folder {0} not found: starting with the default scene", cmdline_shown_value(folder)));
      continue;
    }
    const std::optional<FolderPlace> here = folder_place(path);
    if (!here) {
      return refuse(fmt::format("Project folder {0} cannot be read", cmdline_shown_value(folder)));
    }
    const std::string named =
        fmt::format("-project {0}: its folder {1}", cmdline_shown_value(name), cmdline_shown_value(folder));
    if (shared) {
      const std::string is_shared =
          fmt::format("the folder of the resources every project shares (<{0}>)", kSharedProjectName);
      if (same_folder(*here, *shared)) {
        return refuse(fmt::format("{0} is {1}, not a project", named, is_shared));
      }
      if (lies_inside(*here, *shared)) {
        return refuse(fmt::format("{0} lies inside {1}, not a project", named, is_shared));
      }
      if (lies_inside(*shared, *here)) {
        return refuse(fmt::format("{0} holds {1}", named, is_shared));
      }
    }
    for (const auto& [other, there] : seen) {
      const std::string project = fmt::format("project {0}", cmdline_shown_value(other));
      if (same_folder(*here, there)) {
        return refuse(fmt::format("{0} is the folder of {1} too: give the project once", named, project));
      }
      if (lies_inside(*here, there)) {
        return refuse(fmt::format("{0} lies inside the folder of {1}", named, project));
      }
      if (lies_inside(there, *here)) {
        return refuse(fmt::format("{0} holds the folder of {1}", named, project));
      }
    }
    seen.emplace_back(name, *here);
  }
  return true;
}

bool option_values_usable() {
  if (cmdlineHasOption("-left")) {
    const bool windowed = cmdlineHasOption("-ui") || cmdlineHasOption("-win");
    if (cmdlineOptionIndex("-left") == 0) {
      cmdline_report(CmdlineReport::kWarning, "-left has no value: the window stays where the window system puts it");
    } else if (!cmdline_option_int("-left")) {
      return refuse(
          fmt::format("-left {0} is not a whole number of pixels", cmdline_shown_value(cmdlineOptionValue("-left"))));
    } else if (!windowed) {
      cmdline_report(CmdlineReport::kWarning, "-left is ignored: a full-screen window cannot be moved (add -win)");
    }
  }
  if (cmdlineHasOption("-shader_tmp")) {
    if (cmdlineOptionValue("-shader_tmp").empty()) {
      cmdline_report(CmdlineReport::kWarning,
                     fmt::format("-shader_tmp has no value: the shader cache stays in <{0}>", getShaderCacheFolder()));
    } else {
      // The cache writes its files under this folder from the first compile on;
      // one that cannot be made would fail every write of the run.
      const std::string root = getShaderCacheFolder();
      std::error_code ec;
      fs::create_directories(root, ec);
      if (ec || !fs::is_directory(root, ec)) {
        return refuse(fmt::format("-shader_tmp {0}: the shader cache folder cannot be made there ({1})",
                                  cmdline_shown_value(cmdlineOptionValue("-shader_tmp")),
                                  ec ? ec.message() : std::string("not a folder")));
      }
    }
  }
  return true;
}

void shader_cache_check_writable() {
  const fs::path root = getShaderCacheFolder();
  // Where the cache writes: its two folders, or the root where they are still to
  // be made.
  std::optional<std::string> problem;
  fs::path where;
  bool root_checked = false;
  for (const char* name : {kShaderCacheEntryFolderName, kShaderGlslDumpFolderName}) {
    where = root / name;
    std::error_code ec;
    const fs::file_status status = fs::status(where, ec);
    if (fs::is_directory(status)) {
      problem = cannot_write_in(where);
    } else if (fs::exists(status)) {
      problem = "it is not a folder";
    } else if (!root_checked) {
      root_checked = true;
      where = root;
      problem = cannot_write_in(root);
    }
    if (problem) {
      break;
    }
  }
  if (!problem) {
    return;
  }
  shader_cache_set_enabled(false);
  const std::string folder =
      fmt::format("shader cache folder {0} cannot be written ({1})", cmdline_shown_value(where.string()), *problem);
  const std::string said =
      cmdlineHasOption("-shader_tmp")
          ? fmt::format("-shader_tmp {0}: the {1}", cmdline_shown_value(cmdlineOptionValue("-shader_tmp")), folder)
          : "The " + folder;
  cmdline_report(CmdlineReport::kWarning,
                 said + ": the run goes on without a shader cache, compiling every shader anew");
}

void report_window_dimension(const char* option, const char* what, int used) {
  if (!cmdlineHasOption(option)) {
    return;
  }
  const std::optional<int> written = cmdline_option_int(option);
  if (written && *written == used) {
    return;
  }
  const std::string shown = cmdline_shown_value(cmdlineOptionValue(option));
  if (cmdlineOptionIndex(option) == 0) {
    cmdline_report(CmdlineReport::kWarning,
                   fmt::format("{0} has no value: the window {1} stays {2}", option, what, used));
  } else if (written) {
    cmdline_report(CmdlineReport::kWarning, fmt::format("{0} {1} is outside {2}..{3}: the window {4} stays {5}", option,
                                                        shown, kWindowSizeMin, kWindowSizeMax, what, used));
  } else {
    cmdline_report(CmdlineReport::kWarning,
                   fmt::format("{0} {1} is not a whole number in {2}..{3}: the window {4} is {5}", option, shown,
                               kWindowSizeMin, kWindowSizeMax, what, used));
  }
}
