// The editor's per-frame UI: creates the timeline on first use, handles the
// Space key (pause or resume the music and the frame clock, unless a text input
// has the keyboard), turns the shown project's scene-player gizmo switch on (the
// viewport's "Gizmos" default) and shows the "Sequencer" window with the project
// context restored around it. The shell installs it as the editor's UI frame
// function.
#pragma once

void uiFrame();
