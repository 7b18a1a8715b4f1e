// Rows of small items (buttons, check boxes, short texts, labelled fields) that
// continue on the next line when the next item would pass the right edge of the
// region they are drawn in, so that no item of a row is cut off or pushed out of
// its window, whatever the window's width.
//
// Use: draw the row's first item as usual; before each further item call
// row_next with the width that item will take (row_button_width and the others
// give the UI library's widths for the current font and style), then draw it.
// An item wider than the whole region gets a line of its own and is cut there.
//
// Main thread only, between a window's Begin and End in a UI frame.
#pragma once

#include <vector>

// The width the UI library gives a button with this label (the part after "##"
// is not shown).
float row_button_width(const char* label);
// A check box with its label.
float row_checkbox_width(const char* label);
// A field `field_width` wide (combo, number or text input) followed by its label.
float row_field_width(float field_width, const char* label);
// A line of text the program owns (a text a project holds is measured as it is
// drawn, by ui_text_size of ui/ui_text.h).
float row_text_width(const char* text);

// Before an item `width` wide that follows another item of the row: keeps it on
// the line of the item before, the usual item spacing plus `gap` pixels after
// it, when it ends inside the region (the window's content region, or the
// table cell); when it fits only without the gap, without it; otherwise leaves
// it to start the next line at the region's left edge. Returns whether it
// stayed on the line.
bool row_next(float width, float gap = 0.0f);

// The width of a whole line of the region row_next places items in: what an
// item that starts a line of its own can take.
float row_line_width();

// How many lines items of these widths take, placed in order as row_next places
// them (no gaps), in a region `available` wide; 0 for no items.
int row_line_count(const std::vector<float>& widths, float available);
