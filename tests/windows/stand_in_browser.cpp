// A stand-in for the browser, for the Windows tests, started through the platform's start:
//   stand_in_browser.exe probe HANDLE  exits 0 when HANDLE (a handle value in decimal) is not a
//                                      handle this process holds and its three standard handles
//                                      are character devices (the null device); 3 when it holds
//                                      HANDLE; 4 when a standard handle is not such a device.
//   stand_in_browser.exe wait          waits 60 s, for the test to end it first.
//   stand_in_browser.exe restart FILE  starts "stand_in_browser.exe wait" as a browser does its
//                                      new version after an update, writes that one's process
//                                      ID in FILE, and ends (0; 5 when it could not start it).
#include <windows.h>

#include <string>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "probe") == 0) {
        const auto value = static_cast<std::uintptr_t>(std::strtoull(argv[2], nullptr, 10));
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) return 3;
        for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            const HANDLE h = ::GetStdHandle(which);
            if (h == nullptr || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_CHAR)
                return 4;
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "restart") == 0) {
        wchar_t self[MAX_PATH];
        const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self, n) + L"\" wait";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info))
            return 5;
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        const std::string id = std::to_string(info.dwProcessId);
        const HANDLE file = ::CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        ::WriteFile(file, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
        ::CloseHandle(file);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
        ::Sleep(60000);
        return 0;
    }
    return 2;
}
