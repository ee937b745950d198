// Windows: folders and files (a folder of this user's alone and who may reach it, new files,
// reads within a limit, listings, replacements) and the run's lock.
#include "platform/windows_impl.hpp"
// After windows.h:
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

namespace zelkora::platform {

namespace {

// Where the folders of `path` start: after "C:\" or after "\\server\share\".
std::size_t firstFolder(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':') return path.size() > 2 && isSeparator(path[2]) ? 3 : 2;
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        std::size_t pos = path.find_first_of("\\/", 2);                          // after server
        if (pos != std::string::npos) pos = path.find_first_of("\\/", pos + 1);  // after share
        return pos == std::string::npos ? path.size() : pos + 1;
    }
    return 0;
}

// Makes `path` and its missing parents, each with `security` (none: the access its parent
// passes on); the failing folder and the system's text on failure.
std::optional<std::pair<std::string, std::string>> createFolders(
    const std::string& path, SECURITY_ATTRIBUTES* security = nullptr) {
    for (std::size_t pos = firstFolder(path); pos <= path.size();) {
        std::size_t end = path.find_first_of("\\/", pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) {
            const std::string prefix = path.substr(0, end);
            if (!::CreateDirectoryW(fsPath(prefix).c_str(), security)) {
                const DWORD err = ::GetLastError();
                const DWORD attributes = ::GetFileAttributesW(fsPath(prefix).c_str());
                if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED)
                    return std::pair{prefix, systemText(err)};
                if (attributes == INVALID_FILE_ATTRIBUTES)
                    return std::pair{prefix, systemText(err)};
                if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
                    return std::pair{prefix, systemText(ERROR_DIRECTORY)};
            }
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// ---- who may reach a folder

// This process's user, as its token names it; empty when it cannot be told.
std::vector<unsigned char> currentUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size), sid;
    if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        auto* user = static_cast<unsigned char*>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
        sid.assign(user, user + ::GetLengthSid(user));
    }
    ::CloseHandle(token);
    return sid;
}

// "DOMAIN\name" of an account, or its SID's text when it has no name here.
std::string accountName(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        const std::wstring w = domainSize ? std::wstring(domain) + L"\\" + name : name;
        return narrow(w.data(), w.size());
    }
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "?";
    const std::string s = narrow(text, std::wcslen(text));
    ::LocalFree(text);
    return s;
}

// An access list of this user alone (full control, passed on to everything made inside), not
// the one the parent passes on: what a folder of this user's alone is made with.
class PrivateSecurity {
  public:
    PrivateSecurity() {
        const auto user = currentUserSid();
        LPWSTR sid = nullptr;
        if (user.empty() || !::ConvertSidToStringSidW(const_cast<unsigned char*>(user.data()), &sid))
            return;
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        ::LocalFree(sid);
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor_, nullptr))
            attributes_.lpSecurityDescriptor = descriptor_;
    }
    ~PrivateSecurity() {
        if (descriptor_) ::LocalFree(descriptor_);
    }
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;
    // None when it could not be made: the folder then gets its parent's, and is checked.
    SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// Whether the folder open as `folder` belongs to someone else, or lets someone else write in it
// (delete in it, or change who may): anyone but this user, the system and the administrators
// (who may reach every folder anyway). An entry that only passes on to what is made inside does
// not count for the folder itself.
std::optional<FolderProblem> accessProblem(HANDLE folder, const std::string& path) {
    using Kind = FolderProblem::Kind;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD err =
        ::GetSecurityInfo(folder, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, &descriptor);
    if (err != ERROR_SUCCESS) return FolderProblem{Kind::Unusable, path, 0, 0, systemText(err)};
    struct Free {
        PSECURITY_DESCRIPTOR d;
        ~Free() { ::LocalFree(d); }
    } free{descriptor};
    const auto user = currentUserSid();
    auto trusted = [&](PSID sid) {
        return (!user.empty() && ::EqualSid(sid, const_cast<unsigned char*>(user.data()))) ||
               ::IsWellKnownSid(sid, WinLocalSystemSid) ||
               ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    };
    if (owner && !trusted(owner))
        return FolderProblem{Kind::OtherOwner, path, 0, 0, accountName(owner)};
    if (!dacl) return FolderProblem{Kind::Writable, path, 0, 0, "Everyone"};  // no list: all may
    constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                    GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        // The creator's entries stand for whoever makes something inside.
        if ((allowed->Mask & kWrites) && !trusted(sid) &&
            !::IsWellKnownSid(sid, WinCreatorOwnerSid) &&
            !::IsWellKnownSid(sid, WinCreatorOwnerRightsSid))
            return FolderProblem{Kind::Writable, path, 0, 0, accountName(sid)};
    }
    return std::nullopt;
}

}  // namespace

// ---- the run's lock

// The lock is on one byte far past the process ID the file holds, so that another run can still
// read the ID (a locked range cannot be read on Windows).
constexpr DWORD kLockOffset = 0x40000000;

Result<FileLock> FileLock::take(const std::string& path) {
    // Not inheritable (no security attributes); a reparse point is opened as itself and refused.
    HANDLE h =
        ::CreateFileW(fsPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error(path + ": " + lastErrorText());
    FileLock lock;
    lock.fd_ = reinterpret_cast<std::intptr_t>(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return Error(path + ": not a regular file of this user");
    // A hard link would have the process ID written over another file.
    if (info.nNumberOfLinks != 1)
        return Error(path + ": not a file with a single link (" +
                     std::to_string(info.nNumberOfLinks) + " links)");
    OVERLAPPED at{};
    at.Offset = kLockOffset;
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        lock.held_ = true;
        // The ID for a run that finds the lock taken; a failure to write it only loses that.
        const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
        DWORD written = 0;
        OVERLAPPED start{};
        if (::SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && ::SetEndOfFile(h))
            ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, &start);
        return lock;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING)
        return Error(path + ": " + systemText(err));
    char buf[32];
    DWORD n = 0;
    OVERLAPPED start{};
    if (::ReadFile(h, buf, sizeof buf - 1, &n, &start) && n > 0)
        lock.holder_ = parseHolder(std::string_view(buf, n));
    return lock;
}

void FileLock::close(std::intptr_t fd) {
    ::CloseHandle(reinterpret_cast<HANDLE>(fd));  // the lock goes with the handle
}

// ---- folders and files

UserId currentUser() {
    return 0;
}

std::optional<FolderProblem> ensurePrivateFolder(const std::string& path, UserId) {
    using Kind = FolderProblem::Kind;
    DWORD attributes = ::GetFileAttributesW(fsPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
            return FolderProblem{Kind::Unusable, path, 0, 0, systemText(err)};
        PrivateSecurity security;
        if (auto failed = createFolders(path, security.get()))
            return FolderProblem{Kind::Unusable, failed->first, 0, 0, failed->second};
        attributes = ::GetFileAttributesW(fsPath(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return FolderProblem{Kind::Unusable, path, 0, 0, lastErrorText()};
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FolderProblem{Kind::Symlink, path};
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return FolderProblem{Kind::NotAFolder, path};
    // Who may reach it is its access list's to say.
    Handle folder;
    folder.h = ::CreateFileW(fsPath(path).c_str(), READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder.h == INVALID_HANDLE_VALUE)
        return FolderProblem{Kind::Unusable, path, 0, 0, lastErrorText()};
    return accessProblem(folder.h, path);
}

MaybeError makeFolders(const std::string& dir) {
    if (auto failed = createFolders(dir))
        return Error("mkdir " + failed->first + ": " + failed->second);
    return std::nullopt;
}

NewFile createNewFile(const std::string& path) {
    HANDLE h = ::CreateFileW(fsPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        return {nullptr, err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS, systemText(err)};
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return {nullptr, false, std::strerror(errno)};
    }
    std::FILE* file = ::_fdopen(fd, "w+b");
    if (!file) {
        const int err = errno;
        ::_close(fd);
        return {nullptr, false, std::strerror(err)};
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return {file, false, {}};
}

std::optional<ReadFailure> readFile(const std::string& path, std::string& content,
                                    std::uint64_t limit) {
    using Kind = ReadFailure::Kind;
    Handle file;
    file.h = ::CreateFileW(fsPath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return ReadFailure{Kind::System, lastErrorText()};
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return ReadFailure{Kind::NotRegular, {}};
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) return ReadFailure{Kind::TooLarge, {}, size};
    content.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    for (;;) {
        if (got == content.size()) {  // it grew while being read: up to one byte past the limit
            if (got > limit) return ReadFailure{Kind::TooLarge, {}, got};
            content.resize(std::min<std::uint64_t>(got + 65536, limit + 1));
        }
        DWORD n = 0;
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - got, 1u << 30));
        if (!::ReadFile(file.h, content.data() + got, want, &n, nullptr))
            return ReadFailure{Kind::System, lastErrorText()};
        if (n == 0) break;
        got += n;
    }
    content.resize(got);
    return std::nullopt;
}

Result<std::vector<FolderEntry>> listFolder(const std::string& dir) {
    WIN32_FIND_DATAW found{};
    std::string pattern = dir;
    if (pattern.empty() || !isSeparator(pattern.back())) pattern += '\\';
    pattern += '*';
    HANDLE search = ::FindFirstFileW(fsPath(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return Error(lastErrorText());
    std::vector<FolderEntry> entries;
    do {
        const std::string name = narrow(found.cFileName, std::wcslen(found.cFileName));
        if (name == "." || name == "..") continue;
        entries.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(search, &found));
    const DWORD err = ::GetLastError();
    ::FindClose(search);
    if (err != ERROR_NO_MORE_FILES) return Error(systemText(err));
    return entries;
}

MaybeError replaceFile(const std::string& temporary, const std::string& path,
                       std::string_view content) {
    const std::wstring wtemp = fsPath(temporary);
    HANDLE h = ::CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error(lastErrorText());
    auto fail = [&](const std::string& op, DWORD err) {
        ::DeleteFileW(wtemp.c_str());
        return Error(op + ": " + systemText(err));
    };
    for (std::size_t done = 0; done < content.size();) {
        DWORD n = 0;
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        if (!::WriteFile(h, content.data() + done, want, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            ::CloseHandle(h);
            return fail("write", err);
        }
        done += n;
    }
    if (!::CloseHandle(h)) return fail("close", ::GetLastError());
    const std::wstring target = fsPath(path);
    if (!::MoveFileExW(wtemp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        // Another program holds it open without letting it be replaced (Excel holds the CSV it
        // shows): a handle that may delete it is refused for sharing.
        bool held = err == ERROR_SHARING_VIOLATION;
        if (err == ERROR_ACCESS_DENIED) {
            Handle probe;
            probe.h = ::CreateFileW(target.c_str(), DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            held = probe.h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION;
        }
        ::DeleteFileW(wtemp.c_str());
        return Error("rename: " + systemText(err), held ? ErrorKind::Held : ErrorKind::Generic);
    }
    return std::nullopt;
}

}  // namespace zelkora::platform
