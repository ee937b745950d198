// Windows: the programs that the tool starts (the browser). Each runs in a job of its own with
// every process it starts, so that they are stopped together and none outlives the tool.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/windows_impl.hpp"

namespace zelkora::platform {

namespace {

// The programs started and not waited for yet, for killStartedProcesses and exitNow: each one's
// process ID and its job (the Process's own handle; none once the Process is gone, or when the
// system gave no job).
struct Started {
    DWORD id;
    HANDLE job;
};
std::mutex startedMutex;
std::vector<Started> started;

void forget(DWORD id) {
    std::lock_guard lock(startedMutex);
    std::erase_if(started, [id](const Started& s) { return s.id == id; });
}

// The processes whose windows are asked to close.
struct WindowSearch {
    const std::vector<DWORD>* processIds;
    int closed = 0;
};

BOOL CALLBACK closeWindowOf(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    const auto& ids = *search->processIds;
    if (std::find(ids.begin(), ids.end(), owner) != ids.end() &&
        ::PostMessageW(window, WM_CLOSE, 0, 0))
        ++search->closed;
    return TRUE;
}

// ---- a started program's job: the program and every process it starts, ended together

// A job that ends its processes when its last handle is closed, as it is when the tool ends in
// any way (Task Manager's End task, Task Scheduler's time limit) before it has stopped them;
// none when the system gives none (the job's processes are then the program alone).
HANDLE makeJob() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);  // not inherited
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

// The job no longer ends its processes when its handle is closed: for a program left running.
void releaseJob(HANDLE job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

// How many of the job's processes are running; none when it cannot be told.
std::optional<DWORD> activeProcesses(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                     nullptr))
        return std::nullopt;
    return info.ActiveProcesses;
}

// The IDs of the job's running processes (the first 256).
std::vector<DWORD> jobProcessIds(HANDLE job) {
    constexpr std::size_t kMost = 256;
    std::vector<ULONG_PTR> buffer(2 + kMost);  // the list's two counts, then the IDs
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    list->NumberOfAssignedProcesses = kMost;
    std::vector<DWORD> ids;
    if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                    static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR)),
                                    nullptr) ||
        ::GetLastError() == ERROR_MORE_DATA)
        for (DWORD i = 0; i < std::min<DWORD>(list->NumberOfProcessIdsInList, kMost); ++i)
            ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
    return ids;
}

// Whether every process of the program's job (without a job: the program) has ended.
bool allEnded(HANDLE job, HANDLE program) {
    if (job)
        if (const auto active = activeProcesses(job)) return *active == 0;
    return ::WaitForSingleObject(program, 0) == WAIT_OBJECT_0;
}

// Waits up to `limit` for allEnded.
bool waitAllEnded(HANDLE job, HANDLE program, DWORD limit) {
    const ULONGLONG deadline = ::GetTickCount64() + limit;
    for (;;) {
        if (allEnded(job, program)) return true;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) return false;
        ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 20)));
    }
}

}  // namespace

// ---- a started program

Result<Process> Process::start(const std::string& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in, out;
    in.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
    out.h = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
    if (in.h == INVALID_HANDLE_VALUE || out.h == INVALID_HANDLE_VALUE)
        return Error(program + ": " + lastErrorText());

    // The program inherits these two handles and no other: not the tool's standard output when
    // it is a pipe, whose reader would otherwise wait for the browser's end too.
    HANDLE inherited[] = {in.h, out.h};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return Error(program + ": " + lastErrorText());
    struct AttributeList {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeList() { ::DeleteProcThreadAttributeList(list); }
    } attributeList{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr))
        return Error(program + ": " + lastErrorText());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.h;
    startup.StartupInfo.hStdOutput = out.h;
    startup.StartupInfo.hStdError = out.h;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    std::wstring commandLine = wide(windowsCommandLine(program, args));
    // The program's own path, never a search; a group of its own, so a Ctrl-C in the tool's
    // console reaches the tool alone, which ends the browser itself.
    // Suspended until it is in its job, so that whatever it starts is in the job too: a browser
    // that starts its new version after an update, then ends.
    HANDLE job = makeJob();
    std::lock_guard lock(startedMutex);
    if (!::CreateProcessW(wide(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                              EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                          nullptr, nullptr, &startup.StartupInfo, &info)) {
        const DWORD err = ::GetLastError();
        if (job) ::CloseHandle(job);
        return Error(program + ": " + systemText(err));
    }
    // A tool that runs in a job of its own that takes no other job (before Windows 8) keeps the
    // program without one.
    if (job && !::AssignProcessToJobObject(job, info.hProcess)) {
        ::CloseHandle(job);
        job = nullptr;
    }
    if (::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
        const DWORD err = ::GetLastError();
        ::TerminateProcess(info.hProcess, 1);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        if (job) ::CloseHandle(job);
        return Error(program + ": " + systemText(err));
    }
    ::CloseHandle(info.hThread);
    started.push_back({info.dwProcessId, job});
    Process process;
    process.id_ = info.dwProcessId;
    process.handle_ = info.hProcess;
    process.job_ = job;
    return process;
}

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      handle_(std::exchange(other.handle_, nullptr)),
      job_(std::exchange(other.job_, nullptr)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        this->~Process();
        id_ = std::exchange(other.id_, 0);
        handle_ = std::exchange(other.handle_, nullptr);
        job_ = std::exchange(other.job_, nullptr);
    }
    return *this;
}

Process::~Process() {
    if (job_) {
        // Left running, as a program without a job would be; killStartedProcesses still ends
        // the program itself.
        {
            std::lock_guard lock(startedMutex);
            for (Started& s : started)
                if (s.id == static_cast<DWORD>(id_)) s.job = nullptr;
        }
        releaseJob(job_);
        ::CloseHandle(job_);
    }
    if (handle_) ::CloseHandle(handle_);
}

void Process::stop(std::chrono::milliseconds grace) {
    if (!handle_) return;
    struct Forget {  // once stopped, never killed again by killStartedProcesses
        DWORD id;
        ~Forget() { forget(id); }
    } forgetIt{static_cast<DWORD>(id_)};
    const auto job = static_cast<HANDLE>(job_);
    if (allEnded(job, handle_)) return;  // ended already, with whatever it started
    // Closing its windows is what a person would do: the browser writes its profile and ends.
    // Every process of its job is asked, and one that starts during the grace (a browser that
    // starts its new version) is asked too.
    std::vector<DWORD> asked;
    auto askToClose = [&] {
        std::vector<DWORD> ids = job ? jobProcessIds(job) : std::vector<DWORD>{};
        if (ids.empty()) ids.push_back(static_cast<DWORD>(id_));
        std::erase_if(ids, [&](DWORD id) {
            return std::find(asked.begin(), asked.end(), id) != asked.end();
        });
        if (ids.empty()) return;
        WindowSearch search{&ids};
        ::EnumWindows(closeWindowOf, reinterpret_cast<LPARAM>(&search));
        asked.insert(asked.end(), ids.begin(), ids.end());
    };
    askToClose();
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(grace.count());
    for (;;) {
        if (allEnded(job, handle_)) return;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) break;
        ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 50)));
        askToClose();
    }
    if (!job || !::TerminateJobObject(job, 1)) ::TerminateProcess(handle_, 1);
    waitAllEnded(job, handle_, 500);
}

std::optional<Process::End> Process::ended() {
    // A browser that starts its new version after an update ends its first process: it has
    // ended only once every process of its job has. The exit code is the first process's.
    if (!handle_ || !allEnded(static_cast<HANDLE>(job_), handle_)) return std::nullopt;
    DWORD code = 0;
    const bool known = ::GetExitCodeProcess(handle_, &code) != 0;
    forget(static_cast<DWORD>(id_));
    if (job_) ::CloseHandle(std::exchange(job_, nullptr));
    ::CloseHandle(std::exchange(handle_, nullptr));
    id_ = 0;
    return End{false, known ? static_cast<std::int64_t>(code) : -1};
}

void killStartedProcesses() {
    std::lock_guard lock(startedMutex);
    for (const Started& s : started) {
        HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, s.id);
        if (s.job && ::TerminateJobObject(s.job, 1)) {
            waitAllEnded(s.job, h, 500);  // gone, with its hold on the port and the profile
        } else if (h) {
            ::TerminateProcess(h, 1);
            ::WaitForSingleObject(h, 500);
        }
        if (h) ::CloseHandle(h);
    }
}

void exitNow(int status) {
    {
        // What the run leaves running stays running, as it would without a job.
        std::lock_guard lock(startedMutex);
        for (const Started& s : started)
            if (s.job) releaseJob(s.job);
    }
    restoreConsole();
    std::_Exit(status);
}

}  // namespace zelkora::platform
