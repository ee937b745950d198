// What the Windows tests share: a temporary folder, a file's bytes, UTF-8 of UTF-16, the stand-in
// browser beside the tests, and a watch on a process's end.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.hpp"

namespace zelkora::platform::wintest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end, with whatever a test
// made in it deeper than 260 characters (through the "\\?\" form).
struct TempFolder {
    std::string path;
    TempFolder() {
        const fs::path made =
            fs::temp_directory_path() /
            ("zelkora-test-" + std::to_string(processId()) + "-" + std::to_string(counter++));
        path = made.string();
        remove();  // a folder of an earlier run whose process had the same ID
        fs::create_directories(made);
    }
    ~TempFolder() { remove(); }
    void remove() const { removeTree(L"\\\\?\\" + fs::u8path(path).wstring()); }
    static inline int counter = 0;

  private:
    static void removeTree(const std::wstring& dir) {
        WIN32_FIND_DATAW found{};
        const HANDLE search = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    removeTree(dir + L"\\" + name);
                else
                    ::DeleteFileW((dir + L"\\" + name).c_str());
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
        ::RemoveDirectoryW(dir.c_str());
    }
};

inline std::string bytesOf(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string utf8(const std::wstring& w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
    return s;
}

// The stand-in browser, beside this program.
inline std::wstring standInPath() {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"stand_in_browser.exe";
}
inline std::string standIn() {
    return utf8(standInPath());
}

// A handle of the process `id`, for its end and its exit status.
struct Watched {
    HANDLE h;
    explicit Watched(std::int64_t id)
        : h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                          static_cast<DWORD>(id))) {}
    ~Watched() {
        if (h) ::CloseHandle(h);
    }
    bool running() const { return ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }
    // Its exit status once it has ended, within 30 s; -1 when it has not.
    long exitStatus() const {
        DWORD code = 0;
        if (::WaitForSingleObject(h, 30000) != WAIT_OBJECT_0 || !::GetExitCodeProcess(h, &code))
            return -1;
        return static_cast<long>(code);
    }
};

}  // namespace zelkora::platform::wintest
