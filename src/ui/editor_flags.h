// The editor frame's process-wide window flags: which optional windows are
// shown. The logger, GPU queries and graph processing flags (and the debug
// flag, which nothing else reads) are kept in the editor state file; the others
// live for the run only.
//
// Main thread only.
#pragma once

struct EditorFlags {
  bool logger = true;             // "Event log" window
  bool gpu_queries = true;        // "GPUQueries" window
  bool graph_processing = false;  // "Graph Render Passes" window
  bool help = false;              // "Help" window
  bool deferred = true;           // the "Deferred" window's close box (the window stays)
  bool preview_tooltip = false;   // open flag of the enlarged G-buffer preview
  bool opengl_debug = false;      // "opengl" / "debug" of the state file; no other effect
};

EditorFlags& editor_flags();
