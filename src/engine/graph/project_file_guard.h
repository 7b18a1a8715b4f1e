// Writing project files without losing what the user had.
//
// Every project file is written atomically (a temporary file in the same folder,
// renamed over the old one). A file that a loader refused in this run (malformed,
// or not read at all: not a regular file inside the asset folder, or past the
// size limit) is about to be replaced by whatever the program fell back to;
// before the first such write it is kept beside it as "<file>.refused" (readable
// content copied, anything else moved there unopened), so a hand-repairable file
// is never lost. So is a file the program was told is about to receive content
// it did not read from it (project_file_keep_before_write). A kept copy never
// replaces anything: when its name is taken, the copy takes the first of
// "<name>.2", "<name>.3", ... "<name>.1000" that is free, and when every one of
// those is (a downloaded project may ship them), a name "<name>.<16 hex
// digits>" of random bits; each is taken only where nothing has it. The log and
// the Event log say where the old content went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/data.h"

struct Project;
struct ProjectFileLargest;
struct UnsavableFile;

// Reads a project's own file (relative to the asset base path) through the
// confined read of project files (dataLoadProjectFile); one refused there is
// noted as refused, as malformed content is, and nothing is returned. `result`,
// when given, says what happened. The text returned is valid UTF-8: invalid
// sequences are read as U+FFFD (system/strings.h), said once for the file with
// their count, so that its readers load it rather than refuse it whole.
std::optional<FileData> project_file_read(const std::string& relative, DataReadMode mode = DataReadMode::kAsset,
                                          DataReadResult* result = nullptr);
// What a refused file's kept copy is named after: "<file>.refused".
inline constexpr const char* kProjectFileRefusedSuffix = ".refused";
// Notes that the loader refused the file at this full path (malformed content).
void project_file_refused(const std::string& full_path);
bool project_file_was_refused(const std::string& full_path);
// Notes that the file at this full path is about to receive content it did not
// hold (another file's, or a default a load fell back to): its first write keeps
// its old content beside it as "<file><suffix>" first. A file refused or noted
// before keeps the first note. Returns the suffix its copy is kept under (the
// first note's).
std::string project_file_keep_before_write(const std::string& full_path, std::string_view suffix);
// Whether the file's old content is still to be kept by its next write.
bool project_file_kept_before_write(const std::string& full_path);
// The full path the next kept copy of the file at this full path would take
// under the suffix ("<file><suffix>", or the first of ".2" ... ".1000" after
// it that nothing has; past them a name of random bits, given as
// "<file><suffix>.<16 random hex digits>"), as the folder holds its entries
// now: for a message said before the copy is made.
std::string project_file_kept_name(const std::string& full_path, std::string_view suffix);
// The full path of a copy kept under the suffix's names beside the file at
// this full path that holds `content` byte for byte, or empty: the newest
// copies of its length are compared (at most kProjectFileKeptCompared of them,
// each read whole), so that a content kept once need not be kept again.
inline constexpr int kProjectFileKeptCompared = 4;
std::string project_file_kept_copy_holding(const std::string& full_path, std::string_view suffix,
                                           std::string_view content);
// Records a write of the file that could not be made (its text could not be
// made: `why`), said as project_file_write says a failed write.
void project_file_write_failed(const std::string& full_path, const std::string& why);
// Writes the file atomically, keeping a refused file's old content first. A
// content larger than kProjectFileMaxBytes is not written: its reader would
// refuse it, and the old file would be lost at the next save. The file is
// written, and a refused one kept, only in its folder as the data layer's
// writers open it (dataOpenWriteFolder, missing folders made): a path that does
// not lie inside the asset folder by name, or whose folder lies outside it once
// links are followed, is refused, as a read of it would be. False when the
// file was not written (the old file then stays), said at once in the log and
// the Event log with the path and the reason ("Not saved <file>: <why>; the old
// file is kept", or, where there was no file, "...; nothing was written, and
// there is no old version"), and the path recorded among the failed saves.
bool project_file_write(const std::string& full_path, std::string_view content);
// Writes the document's text in the form of the project files
// (system/json_output.h) as project_file_write writes a text. The text's size is
// counted first by the writer's size pass, and a document past
// kProjectFileMaxBytes is refused (said and recorded as project_file_write says
// a text past it) before any of its text is made: a document kept as read may be
// written at many times its own size. Throws as json_to_file_text does.
bool project_file_write_json(const std::string& full_path, const nlohmann::json& document);
// The same for a document whose text the caller measured as `bytes` long: past
// kProjectFileMaxBytes it is refused without calling `document`; otherwise the
// document it makes is written.
bool project_file_write_json(const std::string& full_path, std::size_t bytes,
                             const std::function<nlohmann::json()>& document);

// A file the user named by a path outside the asset folder (a material export):
// no file of the asset folder, so written where it is named, atomically (links
// on the way followed, as the user's own path), and refused past
// kProjectFileMaxBytes as a project file is, since what reads it back is a
// project file's reader. Failures are logged with the path and the reason, and
// are no failed saves. A path inside the asset folder by name is written as
// project_file_write_json writes it, confined.
bool project_file_export_json(const std::string& full_path, const nlohmann::json& document);

// What a save of a project file may write: `now` the length of the text its
// save makes now; `least` and `most` the shortest and longest the values that
// frames write into its parameters (keyed, linked, followed) may make it, so that
// the save at the end, at whatever frame, writes between the two. All three are
// equal for a file without such values.
struct ProjectFileReach {
  uint64_t least = 0;
  uint64_t now = 0;
  uint64_t most = 0;
};
inline ProjectFileReach project_file_reach_exact(uint64_t bytes) { return {bytes, bytes, bytes}; }

// The editor's look at what the saves of a project file will write, when it
// opens the project and again whenever an edit may have changed it: `reach` as
// the writer its save uses makes it from what the project holds. A file whose
// `most` is past kProjectFileMaxBytes is recorded in the project's unsavable
// files (`file` is the name the editor shows for it) with its reach: past the
// limit at `least`, every save of it will be refused; past it at `most` only, a
// save at some frames will be. A file that joins the record, or changes between
// the two, is said at once in the log and the Event log (the project, the file,
// its written sizes and the limit, that edits to it cannot, or may not, be saved,
// then project_file_growth_hint of `largest`, what is largest in it); one
// recorded that now fits leaves the record, said as well; a recorded file that
// stays as it was only takes the new sizes and `largest`, silently. True when
// the file is recorded after the look.
bool project_file_size_check(Project* project, const std::string& file, const std::string& full_path,
                             const ProjectFileReach& reach, const ProjectFileLargest& largest);
// The same without a look for what is largest.
bool project_file_size_check(Project* project, const std::string& file, const std::string& full_path,
                             const ProjectFileReach& reach);
// Whether every save of a recorded file will be refused, whatever frame it comes
// at: past the limit at its least size.
bool unsavable_file_certain(const UnsavableFile& file);

// The same for a file whose saves write one size.
inline bool project_file_size_check(Project* project, const std::string& file, const std::string& full_path,
                                    uint64_t written_bytes) {
  return project_file_size_check(project, file, full_path, project_file_reach_exact(written_bytes));
}

// What a user can do about a project file whose saves may be refused at some
// frames only (past the limit at its most, not at its least): one sentence.
extern const char* const kProjectFileReachHint;

// What a user can do about a project file whose written form is past
// kProjectFileMaxBytes, from what is largest in it (UnsavableFile::largest): the
// data kept as read that grows most when written, and that removing it from the
// file clears it; the part that is a quarter of the file or more, named, with
// its size; or the count of the parts of a file large by their number. Empty
// when nothing of the kind is known. One or two sentences.
std::string project_file_growth_hint(const UnsavableFile& file);
// The size in bytes of the part that project_file_growth_hint names with its size
// ("written at 33.0 MB (33000050 bytes)"), or 0 when the hint gives no part's
// size. A text that gives the file's size beside it gives that in bytes too
// where the two read alike in MB.
uint64_t project_file_growth_hint_bytes(const UnsavableFile& file);

// The full path of every project file whose write failed in this process, in the
// order the failures came (a path once per failure).
const std::vector<std::string>& project_file_failed_writes();
