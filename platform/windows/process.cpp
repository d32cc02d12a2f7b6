// Child processes on Windows: CreateProcessW on a command line quoted so that the child's
// runtime splits it back into exactly the given arguments (no cmd.exe, so no text becomes a
// second command), a job object so that a time-out ends the child's own children too, and a
// pipe for standard output.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows/job.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

using windows::narrow;
using windows::widen;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_;
};

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool has_extension(const std::wstring& name) {
  const auto slash = name.find_last_of(L"\\/");
  const auto dot = name.find_last_of(L'.');
  return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

// Only programs proper: a batch file would run through cmd.exe with its own quoting rules.
std::optional<std::wstring> existing_program(const std::wstring& candidate) {
  if (has_extension(candidate)) return is_file(candidate) ? std::optional(candidate) : std::nullopt;
  for (const wchar_t* extension : {L".exe", L".com"})
    if (is_file(candidate + extension)) return candidate + extension;
  return std::nullopt;
}

// The quoting that CommandLineToArgvW and the C runtime undo: backslashes are literal except
// before a quotation mark, where they are doubled and the mark escaped.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Reads what the pipe holds without waiting; at the end of the stream the pipe is closed.
void drain(Handle& pipe, ProcessResult& result, std::size_t limit) {
  char buffer[16384];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
      pipe.reset();
      return;
    }
    if (available == 0) return;
    DWORD n = 0;
    if (!ReadFile(pipe.get(), buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) ||
        n == 0) {
      pipe.reset();
      return;
    }
    const std::size_t room = limit - result.output.size();
    const std::size_t take = std::min<std::size_t>(room, n);
    result.output.append(buffer, take);
    if (take < n) result.output_truncated = true;
  }
}

Handle null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
}

}  // namespace

std::optional<std::string> find_program(const std::string& program,
                                        const std::optional<std::string>& search_path) {
  if (program.empty()) return std::nullopt;
  const std::wstring name = widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    auto found = existing_program(name);
    return found ? std::optional(narrow(*found)) : std::nullopt;
  }
  std::wstring folders;
  if (search_path) {
    folders = widen(*search_path);
  } else {
    const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n > 0) {
      folders.resize(n);
      folders.resize(GetEnvironmentVariableW(L"PATH", folders.data(), n));
    }
  }
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(L';', start);
    if (end == std::wstring::npos) end = folders.size();
    std::wstring folder = folders.substr(start, end - start);
    // An empty entry would mean the current folder, which a program of ours never searches.
    if (!folder.empty()) {
      if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
      if (auto found = existing_program(folder + name)) return narrow(*found);
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Starts `application` with `args` suspended, with the three standard handles and nothing else
// inherited, puts it into `job` (when given) and lets it run. The process handle, or null; when
// `job_required`, also null (and the child gone) where the job refuses it.
HANDLE launch(const std::wstring& application, const std::vector<std::string>& args, HANDLE input,
              HANDLE output, HANDLE errors, HANDLE job, bool job_required) {
  std::wstring command_line;
  append_quoted(command_line, application);
  for (const auto& arg : args) {
    command_line += L' ';
    append_quoted(command_line, widen(arg));
  }
  // Only the three standard handles reach the child: sockets of the local server must not live
  // on in a program started from here.
  HANDLE inherited[3] = {input, output, errors};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return nullptr;
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = errors;
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION info{};
  const BOOL created =
      CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                         CREATE_UNICODE_ENVIRONMENT,
                     nullptr, nullptr, &startup.StartupInfo, &info);
  DeleteProcThreadAttributeList(attributes);
  if (!created) return nullptr;
  Handle thread(info.hThread);
  // In the job before it runs a single instruction, so that none of its children escapes.
  if (job && !AssignProcessToJobObject(job, info.hProcess) && job_required) {
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hProcess);
    return nullptr;
  }
  ResumeThread(thread.get());
  return info.hProcess;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  ProcessResult result;
  auto path = find_program(program, options.search_path);
  if (!path) return result;
  const std::wstring application = widen(*path);

  const bool capture = options.max_output > 0;
  Handle read_end, write_end;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (capture) {
    if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) return result;
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  } else {
    write_end.reset(null_device(GENERIC_WRITE).release());
  }
  Handle input = null_device(GENERIC_READ);
  Handle errors = null_device(GENERIC_WRITE);
  if (!input.get() || !errors.get() || !write_end.get()) return result;

  Handle job(CreateJobObjectW(nullptr, nullptr));
  Handle process(
      launch(application, args, input.get(), write_end.get(), errors.get(), job.get(), false));
  write_end.reset();
  if (!process.get()) return result;
  result.started = true;

  // Output and exit are watched together at short intervals: an anonymous pipe cannot be
  // waited on, and a blocking read would hang on a grandchild that keeps the pipe open.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool exited = false;
  for (;;) {
    if (read_end.get()) drain(read_end, result, options.max_output);
    if (exited) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    exited = WaitForSingleObject(process.get(), static_cast<DWORD>(std::min<long long>(
                                                    left.count(), 20))) == WAIT_OBJECT_0;
  }
  if (!exited) {
    result.timed_out = true;
    if (!options.leave_running) {
      if (!job.get() || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
    }
    return result;
  }
  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace platform

namespace platform::windows {

ProcessJob::ProcessJob() : job_(CreateJobObjectW(nullptr, nullptr)) {
  if (!job_) return;
  // A program of ours that ends, even by a crash, takes what it started along.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

ProcessJob::~ProcessJob() {
  if (!job_) return;
  TerminateJobObject(job_, 1);
  CloseHandle(job_);
}

HANDLE ProcessJob::start(const std::wstring& program, const std::vector<std::string>& args) {
  if (!job_) return nullptr;
  Handle input = null_device(GENERIC_READ);
  Handle output = null_device(GENERIC_WRITE);
  Handle errors = null_device(GENERIC_WRITE);
  if (!input.get() || !output.get() || !errors.get()) return nullptr;
  return launch(program, args, input.get(), output.get(), errors.get(), job_, true);
}

std::vector<std::uint32_t> ProcessJob::process_ids() const {
  if (!job_) return {};
  // Room for a browser's dozens of processes; a job that outgrows it is asked again.
  for (std::size_t room = 64;; room *= 4) {
    std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + room * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    const BOOL ok = QueryInformationJobObject(job_, JobObjectBasicProcessIdList, list,
                                              static_cast<DWORD>(buffer.size()), nullptr);
    if (!ok && GetLastError() != ERROR_MORE_DATA) return {};
    if (ok && list->NumberOfAssignedProcesses <= list->NumberOfProcessIdsInList) {
      std::vector<std::uint32_t> ids;
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
        ids.push_back(static_cast<std::uint32_t>(list->ProcessIdList[i]));
      return ids;
    }
    if (room > 65536) return {};
  }
}

bool ProcessJob::wait_empty(std::chrono::milliseconds limit) const {
  if (!job_) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr))
      return false;
    if (accounting.ActiveProcesses == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // Called off the user-interface thread, for a few seconds at most.
    Sleep(20);
  }
}

bool ProcessJob::end_all(std::chrono::milliseconds limit) {
  if (!job_) return true;
  TerminateJobObject(job_, 1);
  return wait_empty(limit);
}

}  // namespace platform::windows
