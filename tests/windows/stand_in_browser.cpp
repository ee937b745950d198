// A stand-in for the browser, for the Windows tests, started through the platform's start:
//   stand_in_browser.exe probe HANDLE  exits 0 when HANDLE (a handle value in decimal) is not a
//                                      handle this process holds and its three standard handles
//                                      are character devices (the null device); 3 when it holds
//                                      HANDLE; 4 when a standard handle is not such a device.
//   stand_in_browser.exe wait          waits 60 s, for the test to end it first.
#include <windows.h>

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
    if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
        ::Sleep(60000);
        return 0;
    }
    return 2;
}
