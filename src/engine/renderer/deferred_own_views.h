// A view's own picture inside a shared deferred context: when several scene
// players render through one project's context (sharing its G-buffer), each keeps
// its own final composite pair (its picture and temporal history) and the camera
// of its previous frame, so the temporal resolve of one never blends in another's
// history. For the span of an owner's frame (lend to give back) the context renders
// into the owner's pair with the owner's previous camera; giving back keeps the
// frame's camera as the owner's next previous camera and restores the context's
// own pair and previous camera.
//
// At most one view is lent at a time. Owners are identified by address only (never
// dereferenced). Main thread only.
#pragma once

#include <array>
#include <string>

struct DeferredContext;
struct Texture;

// Makes the owner's pair when it does not have one, cleared, in the size of the
// context's own final composite (nothing without a context or final composite,
// nothing but a logged error without a GPU device);
// `name` prefixes the target names ("{name}/FinalComposite0/1"). A target that
// cannot be made is logged and left out: the owner then shares the context's.
void own_view_prepare(const void* owner, const std::string& name, const DeferredContext* context);

// Gives back a view still lent (a frame that did not reach its clean-up), then
// lends the owner's view to the context (preparing it first). False, with the
// context unchanged, when the owner's pair could not be made. The first frame of
// an owner keeps the context's previous camera.
bool own_view_lend(const void* owner, const std::string& name, DeferredContext* context);

// When the owner's view is lent: keeps the context's camera as the owner's previous
// camera and restores the context. Nothing otherwise.
void own_view_give_back(const void* owner);

// Restores the context's own pair and previous camera when any view is lent,
// keeping no camera (a frame that did not reach its clean-up).
void own_view_return_any();

// The owner's pair (null entries before own_view_prepare made them).
std::array<Texture*, 2> own_view_targets(const void* owner);
// The owner whose view is lent, or null.
const void* own_view_lent_owner();

// Gives back the owner's view when lent and releases its pair (an owner that goes).
void own_view_forget(const void* owner);

// Every pair released and the lent view given back now; the shutdown of the device
// the pairs were made on does the same, so the next device starts without them, and
// so does the release of the process state (the lent context may go with it).
void own_views_release();
