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
#include "system/hash_map.h"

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

// The first shader file the program needs that the asset folder does not hold
// as a readable file inside it; nothing when it holds them all.
struct ShaderProblem {
  std::string file;
  std::string included_by;  // "" for a file the program's code names
  std::string reason;       // why it cannot be read; empty when it is missing
  std::size_t missing = 0;  // how many of the files needed are missing
  std::size_t needed = 0;   // how many files are needed (the list and what the folder's files include)
};

// A shader file of the asset folder as the start-up checks it.
struct ShaderFileCheck {
  bool absent = false;  // not there
  std::string problem;  // why it cannot be read when it is there; "" when it is a readable regular file
  std::string text;     // its first kShaderMaxPreprocessedSize bytes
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
    ::close(fd);
    check.problem = "is not a regular file";
    return check;
  }
  // Read for its include lines. A file past the preprocessor's limit fails its
  // own build with a message; its start is enough to follow.
  check.text.resize(static_cast<std::size_t>(std::min<off_t>(st.st_size, kShaderMaxPreprocessedSize)));
  std::size_t got = 0;
  while (got < check.text.size()) {
    const ssize_t n = ::read(fd, check.text.data() + got, check.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  check.text.resize(got);
  ::close(fd);
  return check;
}

// Calls `include(path)` for each file an include line of `text` (the file
// `file`) names inside shaders/, as the preprocessor reads the line: every
// "#include" line (blanks before and after its "#" too), whatever "#if" it
// stands under, since the preprocessor expands them all.
template <typename Include>
void for_each_include(const std::string& file, std::string_view text, const Include& include) {
  const std::string folder = shader_base_directory(file);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (shader_directive(line).starts_with("include")) {
      const ShaderIncludeLine target = shader_include_line(line, folder);
      // A line that names nothing, or a file outside shaders/, fails the
      // including file's own build with a message of the preprocessor.
      if (target.path) include(*target.path);
    }
    pos = end + 1;
  }
}

std::optional<ShaderProblem> first_shader_problem() {
  // Most files followed through include lines beyond the list, and how deep:
  // the preprocessor stops a nesting deeper than kShaderMaxIncludeDepth itself,
  // and a folder of the program's own shaders holds a few hundred files.
  constexpr std::size_t kMostFilesFollowed = 4096;
  struct Needed {
    std::string file;
    std::string included_by;
    int depth = 0;
  };
  std::optional<ShaderProblem> problem;
  std::size_t missing = 0;
  // The build-time list first (the program's own names and what the shipped
  // shaders include), then whatever the folder's files include beyond it: the
  // folder given may hold other texts than the ones shipped with the program.
  std::vector<Needed> needed;
  HashSet<std::string> known;
  const std::span<const std::string_view> files = shipped_shader_files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    needed.push_back({std::string(files[i]), std::string(shipped_shader_included_by(i)), 0});
    known.insert(std::string(files[i]));
  }
  const std::size_t most = files.size() + kMostFilesFollowed;
  for (std::size_t i = 0; i < needed.size(); ++i) {
    const Needed here = needed[i];  // a copy: the list grows below
    ShaderFileCheck check = check_shader_file(here.file);
    if (check.absent) {
      ++missing;
      if (!problem) problem = ShaderProblem{here.file, here.included_by, "", 0, 0};
      continue;
    }
    if (!check.problem.empty()) {
      if (!problem) problem = ShaderProblem{here.file, here.included_by, check.problem, 0, 0};
      continue;
    }
    if (here.depth >= kShaderMaxIncludeDepth) continue;
    for_each_include(here.file, check.text, [&](const std::string& included) {
      if (needed.size() < most && known.insert(included).second) {
        needed.push_back({included, here.file, here.depth + 1});
      }
    });
  }
  if (problem) {
    problem->missing = missing;
    problem->needed = needed.size();
  }
  return problem;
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
      problem = fmt::format("{0}: {1} {2}", named, file, shader->reason);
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

bool project_folders_usable() {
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
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && !is_absent(ec)) {
      return refuse(fmt::format("Project folder {0} cannot be read ({1})", cmdline_shown_value(folder), ec.message()));
    }
    if (fs::exists(status) && !fs::is_directory(status)) {
      // Neither a project nor a name one can be started under: the editor's save
      // could not make its folder.
      return refuse(fmt::format("Project folder {0} is a file, not a folder", cmdline_shown_value(folder)));
    }
    if (!fs::is_directory(status)) {
      if (fs::is_symlink(fs::symlink_status(path, ec))) {
        // Not a new project: nothing could be loaded from it and every save into
        // it would fail.
        const fs::path target = fs::read_symlink(path, ec);
        return refuse(fmt::format("Project folder {0} is a link to {1}, which does not exist",
                                  cmdline_shown_value(folder), cmdline_shown_value(target.string())));
      }
      // How the editor starts a new project: the default scene, saved there at the end.
      cmdline_report(
          CmdlineReport::kWarning,
          fmt::format("Project folder {0} not found: starting with the default scene", cmdline_shown_value(folder)));
      continue;
    }
    if (!dataResolvesInside(relative, "projects")) {
      return refuse(fmt::format("Project folder {0} is a link that leads out of <{1}>", cmdline_shown_value(folder),
                                dataGetPath("projects/")));
    }
    const std::optional<FolderPlace> here = folder_place(path);
    if (!here) {
      return refuse(fmt::format("Project folder {0} cannot be read", cmdline_shown_value(folder)));
    }
    const std::string named = fmt::format("-project {0}: its folder {1}", cmdline_shown_value(name),
                                          cmdline_shown_value(folder));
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
