// The start-up's checks of what the command line gives, made before the window
// opens. A value the program cannot use as given ends the start: the check says
// so on standard error and in the log, naming the value, and returns false (the
// start-up then ends with exit code 10). Where the program keeps a default in
// place of a value, the check says that instead and the run goes on.
#pragma once

// Whether the command line reads cleanly against the program's table of options
// (cmdline_problem): an unknown option, two modes, a single-valued option given
// twice, a missing value or a value that is an option end the start, named.
bool command_line_usable();

// Whether the asset base path names a folder holding every shader file the
// program needs, those of shipped_shader_files (what its code names and what the
// shipped shaders include), and whether the files its code names preprocess as
// the program's builds will preprocess them, through the include lines of the
// folder's own files (shaderPreprocessStages, reading a bounded total). When
// not, names the first missing file (with the file that includes it), what
// cannot be read (the folder, its shaders/ or one file), or the first file that
// does not preprocess with the preprocessor's reason, and returns false.
bool asset_folder_usable();

// Whether every "-project" name is the name of a folder in the asset folder's
// projects/ ("a"; not "../x", "a/b", "/abs", "", ".", "..", nor one with "\" or
// ":", nor one that is not UTF-8 text, which the project's files could not
// name), judged by the name alone before anything is opened; the folder of the
// resources every project shares ("global") is no project either.
bool project_names_usable();
// Whether the folder of each project of the list ("-project" or a built-in list)
// can be used: one that does not exist keeps the default scene and is said (a
// warning: it is how the editor starts a new project); one that cannot be read,
// that is a file, a link to nothing or a link leading out of projects/ (or out of
// the asset folder), ends the start, as does one that resolves (through links) to
// the shared resources' folder or to the folder of another project of the list,
// inside one of them, or to a folder that holds one of them. The shared
// resources' folder is looked at first, as a project's is (one that does not
// exist says nothing: a production may share nothing).
// Needs the project list built and the asset base path set.
bool project_folders_usable();

// The values of "-left" (a whole decimal integer) and "-shader_tmp" (a folder the
// shader cache can be made in). A "-left" the window cannot use (no value, a
// full-screen player) is said and ignored; an empty "-shader_tmp" keeps the cache
// in the asset folder and says so.
bool option_values_usable();

// Whether the shader cache's folders (under getShaderCacheFolder()) can be
// written. When not, says so on standard error and in the log and turns the
// cache off for the run (shader_cache_set_enabled): every compile then happens
// anew instead of every write failing. Needs the asset base path set.
void shader_cache_check_writable();

// The window sizes "-width" and "-height" take.
inline constexpr int kWindowSizeMin = 1280;
inline constexpr int kWindowSizeMax = 3840;
// "-width" or "-height" after the window dimension `used` was read from it (the
// standard decimal conversion, taken in kWindowSizeMin..kWindowSizeMax, else the
// default): says what is used when it is not the value as written.
void report_window_dimension(const char* option, const char* what, int used);
