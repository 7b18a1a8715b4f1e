// The editor's save of the project files, run as an exit callback for every
// project at normal exit and at every timed backup (then with the project's path
// pointed at its backup folder):
//
// - "{0}/graph.json" and "{0}/resources.json" of the current project;
// - the global gradient resources ("gradient_resources" of the global project's
//   "{0}/resources.json", never redirected to a backup folder), once per save:
//   the one gradient set all projects share, written when the current project
//   is the last listed one, so a save of n projects writes the file once.
//
// Text still being typed goes in first: a gradient name typed without Return,
// the Shader Editor's text not yet written back into its parameter.
//
// Components of node types this build has no class for are written back as they
// were loaded. Every file is replaced atomically; a failed write is logged and
// the old file stays. Only editor runs ("-ui") save: a player or recording run
// leaves the production as it found it.
//
// Main thread only.
#pragma once

// Exit callback (registered by uiSetup): the save above for the current project.
void ui_save_graph_status();
