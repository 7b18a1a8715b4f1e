// The editor's per-frame UI: creates the timeline on first use, handles the
// Space key (pause or resume the music and the frame clock, unless a text input
// has the keyboard) and shows the "Renderer" and "Sequencer" windows with the
// project shown on the timeline current, restoring the project context after
// them. The shell installs it as the editor's UI frame function.
#pragma once

void uiFrame();
