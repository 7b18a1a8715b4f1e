// The process-wide render and window sizes.
#pragma once

// The render size every screen-sized target follows (fixed by the program; tests
// and benchmarks set smaller sizes before their targets are made).
struct RenderSize {
  int width = 1920;
  int height = 1080;
};
RenderSize& render_size();

// Window size used to create the window and as the player's copy size.
struct WindowSize {
  int width = 1920;
  int height = 1080;
};
WindowSize& window_size();
