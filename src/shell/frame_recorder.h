// Recording of shown frames to numbered PNG files ("-record").
//
// Two halves:
// - Writing: frames of RGBA8 pixels are queued on a task scheduler of the
//   recorder's own whose workers encode and write "frames/frame{0:08}.png"
//   (saveImagePNG). The queue is bounded: when the writers fall behind, queuing
//   blocks the caller instead of letting memory grow. Draining writes every
//   frame queued so far, so none is lost at exit.
// - Read-back: frame_recorder_capture copies mip 0 of a texture (converted to
//   RGBA8 when it has another format) into a host-visible buffer on the GPU. A
//   read-back goes to the writers at the first capture that finds it done, at the
//   latest when its slot is needed again, or at a flush, so the GPU copy of one
//   frame overlaps the CPU work of the next; frames keep their capture order.
//
// Queued pixel rows are handed over bottom row first. A read-back is not copied
// into such a buffer: a writer reads its rows straight from the slot's mapped
// memory, top row first, and gives the slot back once it has taken them out
// (a capture that needs the slot again waits for that), so a file shows the
// texture upright, its row 0 at the top, as the window shows it, and the frames
// in the writers' hands never outnumber the read-back slots.
//
// The recorder is used from one thread (the main loop's); the writing runs on
// its workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct FrameRecorder;

// The folder recorded frames go to, under the working directory.
inline constexpr const char* kFrameFolder = "frames";

// "<folder>/frame{0:08}.png" for the frame number.
std::string frame_file_path(const std::string& folder, uint32_t number);

struct FrameRecorderDesc {
  std::string folder = kFrameFolder;  // created when missing
  uint32_t worker_count = 0;          // 0: hardware threads - 1, at least 1
  std::size_t queue_capacity = 0;     // frames waiting for a writer at most; 0: twice the workers
  uint32_t readback_slots = 3;        // GPU read-backs in flight at most (1 to 8)
  uint32_t first_number = 0;          // number of the first frame file
  bool print_paths = true;            // "dumping frame to:<path>" on standard output per frame
};

// Starts the writers. Never null; when the folder cannot be created that is
// logged and every frame write fails (and is counted as failed).
FrameRecorder* frame_recorder_create(const FrameRecorderDesc& desc);
// Flushes the read-backs, writes every queued frame, stops the writers and
// frees the GPU objects. Null does nothing.
void frame_recorder_destroy(FrameRecorder* recorder);

// Pixels of one frame: width x height x 4 bytes, RGBA8, bottom row first.
struct FramePixels {
  std::unique_ptr<uint8_t[]> data;
  std::size_t size = 0;
};

// A buffer for a frame of the size, recycled from frames already written when
// one of that size is free.
FramePixels frame_recorder_buffer(FrameRecorder* recorder, uint32_t width, uint32_t height);

// Queues a frame for writing under the next frame number and returns that
// number. Blocks while the queue is full. -1 (logged, nothing numbered) when the
// pixels do not hold width x height x 4 bytes or the size is 0.
int64_t frame_recorder_queue(FrameRecorder* recorder, FramePixels pixels, uint32_t width, uint32_t height);

// Records the read-back of mip 0, layer 0 of a 2D texture and submits it; the
// frame is queued once the copy is done (at a later capture or a flush). The
// texture's tracked layout becomes TRANSFER_SRC_OPTIMAL. False (logged once per
// reason) when there is no device, the texture has no image, or its format can be
// neither copied nor blitted to RGBA8.
//
// Work recorded elsewhere that writes the texture must be submitted before.
bool frame_recorder_capture(FrameRecorder* recorder, int32_t texture_id);

// Waits for every read-back in flight and queues its frame.
void frame_recorder_flush(FrameRecorder* recorder);
// Flushes, then returns when every queued frame is written.
void frame_recorder_drain(FrameRecorder* recorder);
// Returns when every frame queued so far is written; leaves the read-backs in
// flight alone, so any thread may call it (the exit path does).
void frame_recorder_wait_written(FrameRecorder* recorder);
// The end of a run whose device still works (an interrupt, or a frame past the
// device limit): the read-backs the device has finished are queued, oldest first,
// up to the first it has not; then every queued frame is written. The frames
// whose read-back the device has not finished cannot be had without it: they are
// dropped, and their number returned. Never waits on the device; main thread.
uint32_t frame_recorder_write_finished(FrameRecorder* recorder);

struct FrameRecorderStats {
  uint64_t captured = 0;       // read-backs submitted
  uint64_t queued = 0;         // frames numbered and queued
  uint64_t written = 0;        // files written
  uint64_t failed = 0;         // frames whose file could not be written
  uint64_t queue_full = 0;     // times queuing found the queue full and had to wait
  uint32_t in_flight = 0;      // read-backs not yet taken out
  uint32_t next_number = 0;    // number the next queued frame gets
  uint32_t worker_count = 0;
  std::size_t queue_capacity = 0;
  std::size_t max_pending = 0;  // most frames queued or being written at once
  uint64_t buffers_made = 0;    // pixel buffers allocated (not taken from written frames)
};
FrameRecorderStats frame_recorder_stats(const FrameRecorder* recorder);
