#include "engine/shaders/preprocess.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "system/data.h"
#include "system/event_log.h"
#include "system/hash_map.h"
#include "system/log.h"

namespace {

constexpr std::string_view kShaderRoot = "shaders";

// The files a build has read, by normalised path (null: unreadable), and how
// many bytes of source it may read in all. Several builds checked together share
// one: each file is read once for all of them, within one total.
struct SourceReads {
  HashMap<std::string, bool> inside_tree;  // normalised path -> resolved inside "shaders/"
  HashMap<std::string, std::unique_ptr<FileData>> files;
  std::size_t limit = SIZE_MAX;  // bytes of files read plus lines expanded, in all
  std::size_t spent = 0;
  // Files read for a check rather than a build are not recorded as used.
  DataReadMode mode = DataReadMode::kAsset;
  std::string failed_include;  // an include that could not be loaded, and the file naming it
  std::string failed_includer;
};

// What one build keeps while it descends into includes and inline snippets.
// Everything a line may cost beyond reading it is looked up here, so a text that
// repeats the same include or slot many times pays for the file system once.
struct PreprocessContext {
  PreprocessContext(const DefineMap& d, std::vector<std::string>& i, std::vector<std::string>& n,
                    SourceReads* shared = nullptr)
      : defines(d), includes(i), notes(n), included(i.begin(), i.end()), reads(shared ? *shared : own_reads) {}

  const DefineMap& defines;
  std::vector<std::string>& includes;
  std::vector<std::string>& notes;
  std::vector<std::string> open_files;    // include paths being expanded, outermost first
  std::vector<std::string> open_inlines;  // inline slots being expanded
  int depth = 0;
  HashSet<std::string> included;  // the entries of `includes`
  SourceReads own_reads;
  SourceReads& reads;    // own_reads, or those shared with other builds
  std::size_t work = 0;  // source bytes read, every expansion counted
};

// The error of a total of source reading passed.
std::string total_passed(const SourceReads& reads, const std::string& base_path, int line_number) {
  return fmt::format(
      "    The files preprocessed together read more than {0} bytes of source in all (each file "
      "once, each line again each time it is expanded). Base file:<{1}> Line:{2}",
      reads.limit, base_path, line_number);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The number that "#line" gives the line after the one being processed.
std::string line_directive(int counter, const std::string& file) {
  return fmt::format("#line {0} \"{1}\"\n", counter, shader_line_name(file));
}

PreprocessResult preprocess(std::string_view text, const std::string& base_path, PreprocessContext& ctx);

bool nesting_allowed(const PreprocessContext& ctx, const std::string& base_path, int line_number,
                     PreprocessResult& result) {
  if (ctx.depth < kShaderMaxIncludeDepth) {
    return true;
  }
  result.errors.push_back(fmt::format("    Includes and inline snippets nest deeper than {0} levels. "
                                      "Base file:<{1}> Line:{2}",
                                      kShaderMaxIncludeDepth, base_path, line_number));
  return false;
}

// Counts a source line against kShaderMaxExpansionWork; false (with an error)
// once the build has read more than that.
bool charge_work(PreprocessContext& ctx, std::size_t bytes, const std::string& base_path, int line_number,
                 PreprocessResult& result) {
  ctx.work += bytes + 1;
  ctx.reads.spent += bytes + 1;
  if (ctx.reads.spent > ctx.reads.limit) {
    result.errors.push_back(total_passed(ctx.reads, base_path, line_number));
    return false;
  }
  if (ctx.work <= kShaderMaxExpansionWork) {
    return true;
  }
  result.errors.push_back(fmt::format("    Expansions read more than {0} bytes of source (an include or inline "
                                      "snippet counts each time it is expanded). Base file:<{1}> Line:{2}",
                                      kShaderMaxExpansionWork, base_path, line_number));
  return false;
}

// The include path folded by name when it stays inside "shaders/" by name;
// nothing otherwise.
std::optional<std::string> normalise_include(std::string_view path) {
  std::optional<std::string> folded = dataFoldPath(path);
  const std::string prefix = std::string(kShaderRoot) + "/";
  if (!folded || folded->size() <= prefix.size() || folded->compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return folded;
}

// True when the normalised path, links followed, still lies inside "shaders/".
bool resolves_inside_tree(const std::string& normalised) { return dataResolvesInside(normalised, kShaderRoot); }

// resolves_inside_tree, asked of the file system once per path for all the
// builds that share the reads.
bool inside_tree_once(const std::string& normalised, SourceReads& reads) {
  auto [checked, first_time] = reads.inside_tree.try_emplace(normalised, false);
  if (first_time) {
    checked->second = resolves_inside_tree(normalised);
  }
  return checked->second;
}

// Reads a shader file (an include, or a file checked with others) into `file`
// (left null when it cannot be read, with the reason of a refusal), bounded as
// the file that includes it is: past the limit it is refused on its opened file,
// never read. False, reading nothing, when its bytes would pass the reads' total.
bool load_source(const std::string& path, SourceReads& reads, std::unique_ptr<FileData>* file, std::string* refusal) {
  std::size_t most = kShaderFileMaxBytes;
  if (reads.limit != SIZE_MAX) {
    // A total is kept: the file's size is looked at before it is read, and the
    // read itself is bounded by what is left, should the file grow meanwhile.
    const std::size_t left = reads.limit - std::min(reads.spent, reads.limit);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(dataGetPath(path), ec);
    if (!ec && size > left) {
      return false;
    }
    most = std::min(most, left);
  }
  if (std::optional<FileData> loaded = dataLoadFileLimited(path, most, refusal, reads.mode)) {
    reads.spent += loaded->size();
    *file = std::make_unique<FileData>(std::move(*loaded));
  }
  return true;
}

// Expands `#inline <NAME>`. Returns false when the build must stop.
// `directive` is the line from the directive's name on ("inline <NAME>").
bool expand_inline(std::string_view directive, int counter, const std::string& base_path, PreprocessContext& ctx,
                   PreprocessResult& result) {
  constexpr std::size_t kName = std::string_view("inline").size();
  std::size_t open = directive.find('<', kName);
  std::size_t close = open == std::string_view::npos ? std::string_view::npos : directive.find('>', open + 1);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    result.text += '\n';  // keeps the following lines at their numbers
    return true;
  }
  std::string name(directive.substr(open + 1, close - open - 1));
  auto slot = ctx.defines.find(name);
  if (slot == ctx.defines.end()) {
    result.text += '\n';
    return true;
  }
  if (contains(ctx.open_inlines, name)) {
    result.errors.push_back(fmt::format("    Inline cycle: <{0}> is already being inserted. Base file:<{1}> Line:{2}",
                                        name, base_path, counter - 1));
    return false;
  }
  if (!nesting_allowed(ctx, base_path, counter - 1, result)) {
    return false;
  }
  ctx.open_inlines.push_back(name);
  ++ctx.depth;
  // The inserted text is numbered from its own first line under a name of its
  // own, so messages point into the text that was inserted.
  const std::string inline_path = shader_inline_path(base_path, name);
  PreprocessResult nested = preprocess(slot->second.text(), inline_path, ctx);
  --ctx.depth;
  ctx.open_inlines.pop_back();
  result.errors.insert(result.errors.end(), nested.errors.begin(), nested.errors.end());
  if (!nested.success) {
    return false;
  }
  // The marker comments spell the name as "#line" does: a backslash ending a
  // comment line would join the next line to it.
  const std::string spelled = shader_line_name(name);
  result.text += fmt::format("// -- Inline define _{0}_ follows\n", spelled);
  result.text += line_directive(1, inline_path);
  result.text += nested.text;
  result.text += fmt::format("// -- Inline file _{0}_ done\n", spelled);
  result.text += line_directive(counter, base_path);
  return true;
}

// Expands `#include` and `#include_multiple`. Returns false when the build must stop.
bool expand_include(const std::string& line, int counter, const std::string& base_path,
                    const std::string& base_dir, PreprocessContext& ctx, PreprocessResult& result) {
  const int line_number = counter - 1;
  const bool multiple = shader_directive(line).starts_with("include_multiple");
  const ShaderIncludeLine target = shader_include_line(line, base_dir);
  if (!target.parsed) {
    result.errors.push_back("Failed to parse #include line <" + line + ">\n");
    return false;
  }
  const std::string& name = target.name;
  auto refuse = [&] {
    result.errors.push_back(
        fmt::format("    Refused include file <{0}>: it is not a file inside the \"shaders/\" folder. "
                    "Base file:<{1}> Line:{2}",
                    name, base_path, line_number));
    return false;
  };
  const std::optional<std::string>& path = target.path;
  if (!path) {
    return refuse();
  }
  // An inserted file passed the tree check when it was inserted: the lexical
  // form is enough to skip it again, before the file system is asked anything.
  if (!multiple && ctx.included.contains(*path)) {
    result.text += '\n';  // already inserted; keeps the following lines at their numbers
    return true;
  }
  if (!inside_tree_once(*path, ctx.reads)) {
    return refuse();
  }
  if (contains(ctx.open_files, *path)) {
    result.errors.push_back(fmt::format("    Include cycle: <{0}> is already being included. Base file:<{1}> Line:{2}",
                                        name, base_path, line_number));
    return false;
  }
  if (!nesting_allowed(ctx, base_path, line_number, result)) {
    return false;
  }
  auto [cached, load_now] = ctx.reads.files.try_emplace(*path);
  std::string refusal;
  if (load_now) {
    if (!load_source(*path, ctx.reads, &cached->second, &refusal)) {
      result.errors.push_back(total_passed(ctx.reads, base_path, line_number));
      return false;
    }
  }
  // Held by pointer: nested expansions add entries and may move the map's slots.
  const FileData* file = cached->second.get();
  if (!file) {
    ctx.reads.failed_include = *path;
    ctx.reads.failed_includer = base_path;
    result.errors.push_back("    Failed to load include file <" + name + "> Base file:<" + base_path +
                            "> Local base file:<" + base_dir + ">" +
                            (refusal.empty() ? std::string() : ": refused: " + refusal));
    return false;
  }
  ctx.open_files.push_back(*path);
  ++ctx.depth;
  PreprocessResult nested = preprocess(file->view(), *path, ctx);
  --ctx.depth;
  ctx.open_files.pop_back();
  result.errors.insert(result.errors.end(), nested.errors.begin(), nested.errors.end());
  if (!nested.success) {
    return false;
  }
  const std::string spelled = shader_line_name(name);
  result.text += fmt::format("// -- Include file {0} follows:\n", spelled);
  result.text += line_directive(1, name);
  result.text += nested.text;
  result.text += fmt::format("// -- Include file {0} done\n", spelled);
  result.text += line_directive(counter, base_path);
  ctx.includes.push_back(*path);
  ctx.included.insert(*path);
  return true;
}

PreprocessResult preprocess(std::string_view text, const std::string& base_path, PreprocessContext& ctx) {
  PreprocessResult result;
  const std::string base_dir = shader_base_directory(base_path);
  // Always the number of the source line after the one being processed.
  int counter = 2;
  std::size_t pos = 0;
  std::string line;
  while (pos < text.size()) {
    std::size_t newline = text.find('\n', pos);
    std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::string_view source_line = text.substr(pos, end - pos);
    if (!source_line.empty() && source_line.back() == '\r') {
      source_line.remove_suffix(1);
    }
    if (source_line.size() > kShaderMaxLineLength) {
      std::string rest(text.substr(pos));
      LOG_ERROR("Line too long!:%lld <%s>\\n", static_cast<long long>(source_line.size()), rest.c_str());
      result.errors.push_back(fmt::format("    Line too long ({0} bytes, at most {1}). Base file:<{2}> Line:{3}",
                                          source_line.size(), kShaderMaxLineLength, base_path, counter - 1));
      return result;
    }
    if (!charge_work(ctx, source_line.size(), base_path, counter - 1, result)) {
      return result;
    }
    line.assign(source_line);

    // The program's own directives are read wherever GLSL reads a directive:
    // blanks may stand before the "#" and after it.
    const std::string_view directive = shader_directive(line);
    bool ok = true;
    if (directive.starts_with("note")) {
      // The line stays as a comment: its "#" and the character after it become "//".
      const std::size_t hash = line.find('#');
      line[hash] = '/';
      line[hash + 1] = '/';
      if (directive.size() > 5) {
        ctx.notes.emplace_back(directive.substr(4));
      }
      result.text += line;
      result.text += '\n';
    } else if (directive.starts_with("inline")) {
      ok = expand_inline(directive, counter, base_path, ctx, result);
    } else if (directive.starts_with("include")) {
      ok = expand_include(line, counter, base_path, base_dir, ctx, result);
    } else {
      result.text += line;
      result.text += '\n';
    }
    if (!ok) {
      return result;
    }
    if (result.text.size() > kShaderMaxPreprocessedSize) {
      result.errors.push_back(fmt::format("    Preprocessed text grows beyond {0} bytes. Base file:<{1}> Line:{2}",
                                          kShaderMaxPreprocessedSize, base_path, counter - 1));
      return result;
    }
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
    ++counter;
  }
  result.success = true;
  return result;
}

}  // namespace

// The source path comes from project data: any place outside the asset base
// path is refused.
void shader_preprocessed_dump(const std::string& path, const std::string& text) {
  const std::optional<std::string> confined = dataConfinedPath(path + ".pp");
  if (!confined) {
    LOG_ERROR("Refusing to write preprocessed shader source to <%s>: outside the asset folder <%s>",
              dataGetPath(path + ".pp").c_str(), dataBasePath().c_str());
    return;
  }
  const std::string target = dataGetPath(*confined);
  LOG_INFO("Writing preprocessed shader source to <%s>", target.c_str());
  // Written in its folder as opened by the writers' door: a link swapped in on
  // the way since the check above leads nowhere outside.
  dataWriteAssetFile(target, text);
}

std::string shader_inline_path(const std::string& base_path, const std::string& slot) {
  return fmt::format("{0}<{1}>", base_path, slot);
}

std::string shader_line_name(std::string_view path) {
  const auto plain = [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
  if (path.size() <= kShaderLineNameMax && std::all_of(path.begin(), path.end(), plain)) {
    return std::string(path);
  }
  // Both ends are kept: a long path differs from its neighbours at its start
  // (the folder) or at its end (the file).
  constexpr std::string_view kCut = "...";
  const std::size_t keep = (kShaderLineNameMax - kCut.size()) / 2;
  const auto spell = [&plain](std::string_view part, std::string* out) {
    for (const char c : part) *out += plain(c) ? c : '?';
  };
  std::string spelled;
  if (path.size() <= kShaderLineNameMax) {
    spell(path, &spelled);
  } else {
    spell(path.substr(0, keep), &spelled);
    spelled += kCut;
    spell(path.substr(path.size() - keep), &spelled);
  }
  return spelled;
}

std::string shader_base_directory(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string_view shader_directive(std::string_view line) {
  constexpr std::string_view kBlanks = " \t";
  std::size_t at = line.find_first_not_of(kBlanks);
  if (at == std::string_view::npos || line[at] != '#') {
    return {};
  }
  at = line.find_first_not_of(kBlanks, at + 1);
  return at == std::string_view::npos ? std::string_view() : line.substr(at);
}

ShaderIncludeLine shader_include_line(std::string_view line, std::string_view includer_folder) {
  ShaderIncludeLine target;
  constexpr std::string_view kInclude = "include";
  const std::string_view directive = shader_directive(line);
  if (!directive.starts_with(kInclude)) {
    return target;
  }
  // The name is looked for after the directive's own word.
  const std::string_view rest = directive.substr(kInclude.size());
  const bool quoted = rest.find('"') != std::string_view::npos;
  const std::size_t open = rest.find(quoted ? '"' : '<');
  const std::size_t close = rest.rfind(quoted ? '"' : '>');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return target;
  }
  target.parsed = true;
  target.name = std::string(rest.substr(open + 1, close - open - 1));
  // A quoted name is relative to the includer's folder; an includer without a
  // folder (a generated text) names files from the asset base path.
  const std::string wanted =
      quoted && !includer_folder.empty() ? std::string(includer_folder) + "/" + target.name : target.name;
  target.path = normalise_include(wanted);
  return target;
}

std::optional<std::string> shader_include_resolve(std::string_view path) {
  std::optional<std::string> normalised = normalise_include(path);
  // Links may still lead out of the tree: compare the resolved locations.
  if (!normalised || !resolves_inside_tree(*normalised)) {
    return std::nullopt;
  }
  return normalised;
}

PreprocessResult shaderPreprocessInclude(std::string_view text, const std::string& base_path,
                                         const DefineMap& defines, std::vector<std::string>& includes,
                                         std::vector<std::string>& notes) {
  PreprocessContext ctx(defines, includes, notes);
  ctx.open_files.push_back(shader_include_resolve(base_path).value_or(base_path));
  return preprocess(text, base_path, ctx);
}

std::optional<std::string> shaderLoadPreprocessInclude(const std::string& path, const DefineMap& defines,
                                                       std::vector<std::string>& includes,
                                                       std::vector<std::string>& notes) {
  std::optional<FileData> file = dataLoadFileLimited(path, kShaderFileMaxBytes);
  if (!file) {
    LOG_ERROR("Failed to load shader file <%s>", path.c_str());
    return std::nullopt;
  }
  PreprocessResult result = shaderPreprocessInclude(file->view(), path, defines, includes, notes);
  if (!result.success) {
    std::string message =
        fmt::format("Failed to preprocess: <{0}> base path:<{1}>", path, shader_base_directory(path));
    LOG_ERROR("%s", message.c_str());
    EventLog::AddLogLine("%s", message.c_str());
    for (const std::string& error : result.errors) {
      LOG_ERROR("  %s", error.c_str());
      EventLog::AddLogLine("%s", error.c_str());
    }
    return std::nullopt;
  }
  if (result.text.find(kShaderDumpPreprocessedLine) != std::string::npos) {
    shader_preprocessed_dump(path, result.text);
  }
  return std::move(result.text);
}

std::optional<ShaderStagesProblem> shaderPreprocessStages(std::span<const std::string> stages, std::size_t max_bytes) {
  SourceReads reads;
  reads.limit = max_bytes;
  reads.mode = DataReadMode::kQuiet;
  const DefineMap no_defines;
  for (const std::string& stage : stages) {
    ShaderStagesProblem problem{stage, {}, {}, {}};
    const std::optional<std::string> path = normalise_include(stage);
    if (!path || !inside_tree_once(*path, reads)) {
      problem.errors.push_back("    It is not a file inside the \"shaders/\" folder");
      return problem;
    }
    // A stage may have been read already as another's include.
    auto [cached, load_now] = reads.files.try_emplace(*path);
    std::string refusal;
    if (load_now && !load_source(*path, reads, &cached->second, &refusal)) {
      problem.errors.push_back(
          fmt::format("    Reading it would pass the {0} bytes of source the files "
                      "preprocessed together read in all",
                      reads.limit));
      return problem;
    }
    const FileData* file = cached->second.get();
    if (!file) {
      problem.failed_include = *path;
      problem.errors.push_back("    Failed to load it" + (refusal.empty() ? std::string() : ": refused: " + refusal));
      return problem;
    }
    std::vector<std::string> includes;
    std::vector<std::string> notes;
    PreprocessContext ctx(no_defines, includes, notes, &reads);
    ctx.open_files.push_back(*path);
    PreprocessResult result = preprocess(file->view(), stage, ctx);
    if (!result.success) {
      problem.errors = std::move(result.errors);
      problem.failed_include = std::move(reads.failed_include);
      problem.included_by = std::move(reads.failed_includer);
      return problem;
    }
  }
  return std::nullopt;
}
