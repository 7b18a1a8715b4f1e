// Project loading at start-up: every listed project's resources, graph and
// timeline, in list order; a default scene for a project without a graph.
//
// Main thread only.
#pragma once

#include <string>

#include "shell/frame_driver.h"

class EngineComponent;
struct Scene;

// Loads every project of the project list, in order (each made current while it
// loads); the project that was current before is current again afterwards. The
// shared project's gradients are read once, before the projects, and every
// project's registry finds them after its own resources are in.
// Before each project the loader image ("sorvek_images/dummy.png") is shown with
// eglutPostRedisplay in player mode (the editor only redisplays, which reports
// that there is no present source). The graph and timeline loading of each
// project is recorded into one render context, inside the debug region
// "Project:{0}", and submitted when the project is done, whether or not its load
// succeeded. A project with neither a graph file nor a timeline file (a new
// project: its default scene is built) starts the timeline with "Export Time To
// Global" and "Export Variables" on (sequencer_new_project_switches), so its
// first save writes them on (the switches are the run's: a timeline file read
// after it sets them as it says). An interrupt caught while it runs
// (eglut_interrupted) ends the loading before the next project. In an editor
// run, registers the exit callback that saves the timeline (player and record
// runs save nothing), and once every project is loaded measures what their
// saves will write (editor_saves_measure: a file past the size limit of a
// project file at some frame is said at once and recorded in its project's
// unsavable files). Returns the size record for the frame driver.
FrameSize fx_setup_ctx(int32_t width, int32_t height);

// Appends the default scene to the current project's components: a scene player
// "Sceneplayer" (sceneplayer_create, "camera_idx" 1) showing a scene with one
// camera (fov 90, aspect width / height, near 0.1, far 500, at (0, 0, -100)), a
// voxelizer "Voxelizer" and a raytracer "Raytracer". A node type that cannot be
// built adds nothing (logged).
void default_scene_build(int32_t width, int32_t height);

// The end of the run's graphs: deletes the components of every listed project and
// of the shared one (each project current while its own go, newest component
// first) and empties their lists; the project that was current before is current
// again afterwards. The projects, their lists and registries stay until the
// module state is released. Called at every end that destroys the process's state
// (after the editor's exit saves, which read the graphs), while the device and
// every module the nodes' destructors use are still there: the projects free only
// their lists, not the components in them.
void project_graphs_release();
