// Placing a built project's nodes on the editor's canvas so that no two overlap
// when the graph is opened: every node is measured as the editor's node canvas
// draws it (a UI frame without a window, with the editor's node font), then the
// nodes keep the columns their builders put them in (the same editor x), each
// column stacked top to bottom in the builders' order with a gap between nodes,
// and each column starting right of the widest node of the column before it.
#pragma once

#include <string>

namespace production {

// Once per process, before the first layout: a UI context for measuring, with
// the editor's fonts from the asset base path. False (with the reason) when the
// fonts are missing.
bool layout_setup(std::string* why);
// Places the nodes of the current project.
void layout_current_project();
void layout_shutdown();

}  // namespace production
