// The editor's saves of the project files: the list of the files a project's
// save writes (engine/graph/project_files.h), which the exit save, this
// measure and the timed backups walk:
//
// - "{0}/graph.json", "{0}/resources.json", "{0}/sequencer.json",
//   "{0}/variables.json" (the one global parameter tree, the same for every
//   project) and "{0}/ui_state.json" of each project;
// - the global gradient resources ("gradient_resources" of the global project's
//   "{0}/resources.json"), once per save after the projects: the one gradient
//   set all projects share, left alone when it already reads the same.
//
// At the exit save, text still being typed goes in first and its edit ends: a
// gradient name typed without Return, the Shader Editor's text not yet told to
// its node. A timed backup ends no edit: it takes the project as it holds what
// is being typed (the shared gradients, where a gradient's name lives, are no
// file of a backup). For both, the positions shown in the node editor go into
// the components.
//
// Components of node types this build has no class for are written back as they
// were loaded. Every file is replaced atomically; a failed write is logged and
// the old file stays. Only editor runs ("-ui") save: a player or recording run
// leaves the production as it found it.
//
// Before any save, the editor measures what each save will write, with the
// writers' own makers counting lengths (engine/graph/project_file_maker.h: no
// text is made): when the projects are opened, and again after anything may
// have edited them, so that a file past the size limit of a project file is
// said at once and the node editor's "[cannot save]" marker says what the next
// save will do. The measure after an edit runs beside the editor's frames, a
// slice of each, so that no frame pays a whole large file's measure; a measure
// during which an edit came is dropped and begun again, so that each figure it
// gives is of the project at one frame.
//
// Main thread only.
#pragma once

#include <vector>

struct Project;

// Installs the list of the files a project's save writes (above), replacing any
// list before it; the one wiring place calls it at the start of every run.
void editor_project_files_install();

// Measures what the saves of the projects will write, now and whole, each
// project current while it is measured (the current project is the same
// afterwards), and hands each file's sizes to project_file_size_check, which
// says and records a file past the limit (with what is largest in it) and
// forgets one that fits now: every file of the list, in its order, at its
// reach (graph.json at the reach the values frames write give it, since a save
// may come at any frame, with the node editor's positions put into the
// components first as a save puts them; sequencer.json at
// sequencer_text_reach_of's), a file the same for every project once, then,
// after the projects, the shared files. Costs the writers' length passes of
// those files, in proportion to them. A measure under way beside the frames is
// dropped (this one is newer).
void editor_saves_measure(const std::vector<Project*>& projects);

// Once per editor frame, after its windows. A frame that may have edited the
// listed projects starts a new measure of them (as editor_saves_measure
// measures, the listed projects of when it starts): one in which the user's
// hands may have edited them (a mouse button pressed or let go, the pointer
// moved with a button down, the wheel turned, a character typed, a key other
// than Shift, Control, Alt or Super down or let go, a widget that says it
// edited its value; not a button held still), editor_saves_edited was called,
// or the graph's structure or
// connections or a project's resource entries changed since the frame before (a
// deletion that lands at the end of a frame, a file dropped). A measure runs a
// slice of each frame, a tenth of the time since the frame before (at least two
// milliseconds, at most a quarter of a second; these times, and the half second
// below, by the work clock of system/work_clock.h), until it is done, so measures
// take about a tenth of the editor's time however large the projects, and none
// is made without an edit; it starts no sooner than half a second after the
// last one ended. An edit while one runs drops the file being measured and
// begins the measure again (the files it finished keep their figures, each of
// one frame's project), so the last edit of a run is always measured. Each
// such frame also tells the timed backups of the edit (backups_note_edit).
void editor_saves_frame();
// An edit the hands did not make in the frame (a file dropped onto the window):
// the projects are measured again as after an edit by hand.
void editor_saves_edited();
// Whether a measure is under way beside the frames.
bool editor_saves_measuring();
