#include "common/console.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace zelkora::console {

namespace {

constexpr std::string_view kErase = "\r\x1b[K";  // to the line's start, clear to its end
constexpr std::string_view kColour = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

struct Terminal {
    std::mutex mutex;
    StatusMode mode = StatusMode::Off;
    bool shown = false;  // a status line is on the screen
    std::string text;    // the text last drawn
};

Terminal& terminal() {
    static Terminal t;
    return t;
}

void put(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Under the terminal's lock.
void erase(Terminal& t) {
    if (!t.shown) return;
    put(stderr, kErase);
    t.shown = false;
}

// Terminal columns of a code point: two for the East Asian wide and full-width ranges.
std::size_t columnsOf(char32_t c) {
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
                      (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
                      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

}  // namespace

void write(std::FILE* stream, std::string_view text) {
    Terminal& t = terminal();
    std::lock_guard lock(t.mutex);
    erase(t);
    if (isTerminal(stream))
        put(stream, zelkora::text::escapeControls(text));
    else
        put(stream, text);
}

bool isTerminal(std::FILE* stream) {
    return platform::isTerminal(stream);
}

StatusMode statusMode(bool stderrIsTerminal, const char* term, const char* noColor) {
    if (!stderrIsTerminal || !term || *term == '\0' || std::strcmp(term, "dumb") == 0)
        return StatusMode::Off;
    return noColor && *noColor != '\0' ? StatusMode::Plain : StatusMode::Colour;
}

StatusMode statusModeOfProcess() {
    // The platform tells whether standard error takes escape sequences at all (on POSIX: a
    // terminal whose TERM is set and not "dumb"); NO_COLOR then chooses between the two ways.
    if (!platform::stderrTakesEscapes()) return StatusMode::Off;
    // A NO_COLOR that is not Unicode text is still set, and not empty: it asks for no colour.
    const auto noColor = platform::environment("NO_COLOR");
    if (!noColor) return StatusMode::Plain;
    return statusMode(true, "escapes", *noColor ? (*noColor)->c_str() : nullptr);
}

void setStatusMode(StatusMode mode) {
    Terminal& t = terminal();
    std::lock_guard lock(t.mutex);
    erase(t);
    t.mode = mode;
}

void showStatus(std::string_view text) {
    Terminal& t = terminal();
    std::lock_guard lock(t.mutex);
    if (t.mode == StatusMode::Off || (t.shown && t.text == text)) return;
    // One column short of the width: writing the last column would wrap on some terminals.
    std::string line = "\r";
    if (t.mode == StatusMode::Colour) line += kColour;
    line += fitColumns(text, platform::terminalColumns() - 1);
    if (t.mode == StatusMode::Colour) line += kReset;
    line += "\x1b[K";
    put(stderr, line);
    t.shown = true;
    t.text = text;
}

void hideStatus() {
    Terminal& t = terminal();
    std::lock_guard lock(t.mutex);
    erase(t);
}

std::string fitColumns(std::string_view text, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t length = zelkora::text::decodeUtf8(text, i, c);
        if (length == 0) {  // a byte that is not UTF-8 shows as its replacement character
            length = 1;
            c = 0xFFFD;
        }
        used += columnsOf(c);
        if (used > columns) return std::string(text.substr(0, i));
        i += length;
    }
    return std::string(text);
}

}  // namespace zelkora::console
