// The one owner of what reaches the terminal: ordinary lines on standard output and standard error,
// and a status line kept at the bottom of standard error while it is a terminal. Every ordinary
// line erases the status line first, so the output reads exactly as it would without it. Lines
// carry page text (item names, IDs, addresses, titles): on a terminal their control characters
// are shown escaped, so that a page cannot move the cursor, clear the screen or set the window
// title; a pipe or a file gets the bytes unchanged.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace zelkora::console {

// Writes `text` to `stream` (standard output or standard error) and flushes it, after erasing a
// status line that is on the screen. When `stream` is a terminal, control characters are written
// escaped (text::escapeControls), all but the line feed that ends the text.
void write(std::FILE* stream, std::string_view text);

// Whether `stream` writes to a terminal. The one place that asks.
bool isTerminal(std::FILE* stream);

enum class StatusMode {
    Off,     // no status line at all
    Plain,   // drawn in place, without colour
    Colour,  // drawn in place, in colour
};

// Off unless standard error is a terminal whose TERM is set and not "dumb" (such a terminal cannot
// redraw a line in place); Plain when NO_COLOR is set to anything but the empty text.
StatusMode statusMode(bool stderrIsTerminal, const char* term, const char* noColor);
// The same for this process: standard error, TERM and NO_COLOR as they are.
StatusMode statusModeOfProcess();

// From now on showStatus draws in `mode`. Off (the start) hides and ignores the status line.
void setStatusMode(StatusMode mode);

// Shows `text` as the status line, in place of the one shown; nothing is written when that one is
// still on the screen as it is. Ignored while the mode is Off.
void showStatus(std::string_view text);

// Erases the status line; it stays away until the next showStatus.
void hideStatus();

// The longest beginning of `text` (UTF-8) that takes at most `columns` terminal columns, East
// Asian wide and full-width characters taking two.
std::string fitColumns(std::string_view text, std::size_t columns);

}  // namespace zelkora::console
