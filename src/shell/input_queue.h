// The editor's input queue: key and mouse-button transitions, typed characters,
// cursor moves and turns of the wheel, in the order the window system reported
// them and with the time each happened, handed to the UI library a frame at a
// time.
//
// The UI library samples the keys and buttons once per frame, so a press and
// release that both fall between two frames (a short tap at a low frame rate)
// would never be seen, and a button released in the same frame as a move would
// be seen with the new position and the button already up. Each frame takes
// the events from the front of the queue, in order, and stops before
// - a second press or release of a key or button already changed this frame,
// - a button change after the cursor moved this frame (the move is seen with
//   the button as it was, so a drag takes its last position before it ends),
// - a cursor move after a button changed this frame (the change is seen where
//   it happened),
// - a key press or release after a button changed this frame (the button is
//   seen with the keys as they were: Ctrl let go just after a Ctrl+click is
//   still held when the click's release is seen),
// - a character after a button changed this frame, and a button change after a
//   character handed this frame (a click moves the keyboard to another widget
//   at the end of its frame: what was typed before it goes where the keyboard
//   was, what is typed after it goes where the click put it),
// - a key press after a character handed this frame, and a character after a
//   key pressed this frame other than the one that typed it (a frame's
//   characters and keys reach a widget as two lists, read in either order: the
//   UI library's text fields take the characters first, the editor's text
//   widget the keys first, and a held Ctrl drops the characters), save what a
//   text field takes as typed text (below). Modifier presses never keep a
//   character waiting, and a Shift press never waits for one;
// what is left waits for the next frame, so nothing is lost or reordered.
//
// Typed text: while a text field holds the keyboard (the UI library's active
// field, or the editor's text widget, which claims it each frame:
// ui/key_presses.h), every character typed before a frame lands in that frame,
// in order, whatever the frame rate: the presses and releases of the keys that
// typed them take no frame each, and Return, Tab and Backspace typed between
// them (where the field takes them as text: Backspace always, Return in a
// multi-line field and the text widget, Tab where it inserts a tab) are handed
// among the characters as '\n', '\t' and '\b', as are a held one's repeats,
// and their presses are hidden from the widgets (in the UI library's field a
// Backspace after a character is its key press instead, taken after the
// characters, and what follows waits for the next frame). Shift may change
// between them; Ctrl, Alt or Super, a click, or another key ends the typed text of the
// frame as before (the UI library's field takes a key pressed right after the
// typed text in the same frame, as it takes its keys after its text). A Tab
// the field does not take moves the keyboard to the next field at the end of
// the frame after its own: nothing typed is handed in that frame.
//
// The wheel's notches are queued with the rest, where the pointer was when they
// were turned, and handed in order: the UI library scrolls the window under
// the pointer as it starts a frame, and the widgets that read the wheel (the
// Sequencer's Ctrl+wheel zoom, a curve's zoom) do so where the frame's pointer
// is, with the frame's modifiers. So a frame's share also stops before
// - a cursor move after the wheel turned this frame that takes the pointer
//   further than the UI library's drag threshold (io.MouseDragThreshold) from
//   where it turned (the notches act where they were turned, not where the
//   pointer went next; a hand's tremor between notches keeps them together),
// - the wheel after a button changed this frame, and a button change after the
//   wheel turned this frame (the window scrolls before the widgets see the
//   click, and a widget may zoom after it takes the click),
// - a modifier key pressed or let go after the wheel turned this frame (Ctrl
//   let go after Ctrl+wheel: the notches still zoom);
// notches in a row with nothing of that between them (however many) land in
// one frame, added up.
//
// Multiple clicks and key repeat are judged by the times the events happened,
// not by the frames that saw them: a double-click handed over three frames at a
// frame a second is still a double-click, a key held for a tenth of a second is
// never repeated however many frames saw it held, and a key held for a second
// repeats as often as the UI library's repeat delay and rate give for a second
// however few frames saw it. The queue makes those repeats itself: each is a
// press of the held key at its due time (io.KeyRepeatDelay after the press,
// then every io.KeyRepeatRate, up to the release or the hand-over), merged in
// order with the rest of the input. A frame hands every repeat of a key due in
// its share at once, as it hands every character typed in it, so that at a
// frame a second a held Backspace takes twenty characters a frame and what is
// typed or clicked after its release waits for no repeat: the release comes
// in the frame after the last repeats (the UI library sees a key's repeats
// only while it is down), and a character, click or modifier after repeats in
// the frame after them too (a text field takes a frame's characters before
// its keys; a click moves the keyboard; Shift and Ctrl change what a repeat
// does). The repeats of a key pressed in a frame come from the next one on.
// Repeats are made only while a widget reads them: when the last frame had a
// text field with the keyboard (the UI library's or the editor's text widget)
// or the Sequencer's Ctrl+Left/Right; elsewhere (the Renderer, whose camera
// flies by the time a key was down) a held key is just down until its
// release, and its repeats are passed over. Modifier keys do not repeat, nor
// do keys that type characters unless Ctrl is held (the window system repeats
// their characters itself).
//
// What a held key moves (the camera's flight) follows the time the key was
// down, not the frames that saw it down: at a low frame rate a frame sees a
// key down for a whole frame's time whatever part of it the key was held. So
// the queue also counts, per key, the time it was down as the window system
// reported it, and each hand-over gives the share of that time since the last
// one (from the press or the last hand-over to the release or now): over a
// press, the shares add up to the time it was held, whatever the frame rate, a
// tap between two frames included, and none comes after the frame that counts
// the release.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

struct ImGuiIO;

struct InputEvent {
  enum Kind : uint8_t { kKey, kButton, kMove, kChar, kWheel };
  Kind kind = kMove;
  int code = 0;  // key code, button index or character (Unicode code point)
  bool down = false;
  float x = 0.0f, y = 0.0f;  // cursor position at the event
  double time = 0.0;         // seconds, on the clock the caller passes to every call
  // The wheel's notches (kWheel): horizontal (right positive) and vertical (up
  // positive), as the window system reports them.
  float wheel_x = 0.0f, wheel_y = 0.0f;
};

struct InputQueue {
  std::deque<InputEvent> events;
  // What has been handed to the UI library so far.
  std::array<bool, 512> keys{};
  std::array<bool, 5> buttons{};
  float x = 0.0f, y = 0.0f;
  bool has_position = false;
  // The last cursor position the window system reported (queued, not
  // necessarily handed on yet).
  float reported_x = 0.0f, reported_y = 0.0f;
  bool has_reported = false;

  std::array<double, 512> key_down_time{};  // when each held key went down
  // The repeats of each held key handed (or passed over) so far, and those
  // handed in the last frame.
  std::array<int, 512> repeats{};
  std::array<int, 512> frame_repeats{};
  // The held keys whose press a text field took as typed text (their repeats
  // are typed text too).
  std::array<bool, 512> typed_down{};
  bool tab_handed = false;  // the last frame handed a press of Tab (not as text)
  double hand_time = 0.0;  // the `now` of the last hand-over
  // Each key as the window system reported it (ahead of what was handed): down
  // or not, since when its time down was last counted, the time down reported
  // since the last hand-over for presses already released, and the time down
  // counted at the last hand-over.
  std::array<bool, 512> reported_down{};
  std::array<double, 512> counted_from{};
  std::array<double, 512> uncounted{};
  std::array<double, 512> held{};
  // The successive clicks of each button (a count of 2 is a double-click),
  // when and where the last one went down, and the count of a click handed in
  // this frame (0 when none was).
  std::array<int, 5> click_count{};
  std::array<double, 5> click_time{};
  std::array<float, 5> click_x{}, click_y{};
  std::array<int, 5> frame_clicks{};
};

// Queue a key press (true) or release (false) that happened at `time`; codes
// outside the UI library's key table are dropped.
void input_queue_key(InputQueue& queue, int key, bool down, double time);
// Queue a button press or release where the cursor was when it happened: at
// the last position the window system reported before it. The window system
// reports a button without its position, and the cursor's position asked for
// when the report is read (a frame later at a low frame rate) may already be
// where the pointer went next; that position (`now_x`, `now_y`) is used only
// while no move was reported yet. Buttons beyond the UI library's five are
// dropped.
void input_queue_button(InputQueue& queue, int button, bool down, float now_x, float now_y, double time);
void input_queue_move(InputQueue& queue, float x, float y, double time);
// Queue a turn of the wheel (notches right and up) where the cursor was when it
// happened, taken as input_queue_button takes a button's position.
void input_queue_wheel(InputQueue& queue, float horizontal, float vertical, float now_x, float now_y, double time);
// Queue a typed character (a Unicode code point; 0 is dropped, and a surrogate
// or a number past U+10FFFF, which no text holds, is queued as U+FFFD).
void input_queue_char(InputQueue& queue, unsigned int character, double time);

// Takes this frame's events from the queue, with the repeats of the held keys
// due among them, and writes the keys, the buttons, the cursor position, the
// modifier flags (from the GLFW codes of the left and right Ctrl, Shift, Alt
// and Super keys), the wheel and the typed characters into `io`; characters
// and wheel turns the input back-end put into `io` itself are dropped (they
// come through the queue).
// Repeats follow io.KeyRepeatDelay and io.KeyRepeatRate (none with a delay
// of 0 or less; a single one with a rate of 0 or less), and are made only
// while the last UI frame's widgets read them (see above). `now` is how far the
// queued reports reach (the time they were last read), on the events' clock: a
// held key whose release is not queued yet repeats, and counts as down, up to
// it. Call after the input back-end's new-frame step and before
// the UI library's new frame. Typed text goes among the characters (see
// above).
void input_queue_hand_frame(InputQueue& queue, ImGuiIO& io, double now);

// The seconds `key` was down, as the window system reported it, between the
// hand-over before the last one and the last one (a press reported late is
// counted whole in the hand-over that first sees it). 0 for unknown codes.
double input_queue_held_seconds(const InputQueue& queue, int key);

// Whether input is still waiting to be handed: an event, or a repeat of a held
// key due by `until` while a widget reads repeats (they follow
// io.KeyRepeatDelay and io.KeyRepeatRate).
bool input_queue_waiting(const InputQueue& queue, const ImGuiIO& io, double until);

// Replaces what the UI library's new frame judged from frame times with what
// the event times say: the click count of a button pressed this frame (and so
// the double-click), and how often a held key repeats in this frame (the
// repeats the queue handed this frame). A key held from an earlier frame gets
// a down duration in io.KeysDownDuration just past its last repeat's moment and
// an io.KeysDownDurationPrev just short of its first in this frame, so that
// IsKeyPressed(key, true) answers whether it repeated and the moments between
// the two durations count the repeats (ui/key_presses.h); they are the true
// durations only up to the repeat delay. The UI library's active text field,
// which acts on one press of a key a frame, gets the frame's further repeats
// of Backspace, Delete and the arrows applied to it here, as it applies one,
// and the frame's typed Backspaces (all the typed text where a Backspace comes
// after a character: the field takes its characters before its keys). Keys
// typed as text get durations that show no press. Call right after the UI
// library's new frame.
void input_queue_after_new_frame(const InputQueue& queue, ImGuiIO& io);
