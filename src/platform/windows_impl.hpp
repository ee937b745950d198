// Inside the Windows side of the platform: the conversions between the tool's UTF-8 and the
// system's UTF-16, the system's error texts and the console's state (windows.cpp), which the
// started programs (windows_process.cpp) and the folders, files and the run's lock
// (windows_files.cpp) use too.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace zelkora::platform {

// `s` in UTF-16; empty when it is not UTF-8, so that the system call it goes to fails rather than
// reach a file of another name (U+FFFD in place of each bad byte).
std::wstring wide(const std::string& s);

// The path that the system's file calls get for `path`: as it is, or, when its full form is
// too long for the system's 260 characters (248 for a folder), that full form as "\\?\C:\..."
// or "\\?\UNC\server\share\...", which has no such limit whatever the system's policy.
std::wstring fsPath(const std::string& path);

std::string narrow(const wchar_t* w, std::size_t size);

// `w` in UTF-8; none when it is not Unicode text (a lone surrogate), which the lenient narrow would
// turn into U+FFFD.
std::optional<std::string> strictNarrow(const std::wstring& w);

// The system's text of a Windows error code, without its closing line break.
std::string systemText(DWORD code);

// The same of the calling thread's last error.
std::string lastErrorText();

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
    }
};

// '\\' or '/'.
bool isSeparator(char c);

// The console's output code page and standard error's mode put back as the tool found them: at the
// tool's return from main, its exit, or exitNow.
void restoreConsole();

}  // namespace zelkora::platform
