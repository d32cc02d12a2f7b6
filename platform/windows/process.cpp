// Child processes on Windows: CreateProcessW on a command line quoted so that the child's
// runtime splits it back into exactly the given arguments (no cmd.exe, so no text becomes a
// second command), a job object so that a time-out ends the child's own children too, and a
// pipe for standard output.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/process.hpp"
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

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  ProcessResult result;
  auto path = find_program(program, options.search_path);
  if (!path) return result;
  const std::wstring application = widen(*path);
  std::wstring command_line;
  append_quoted(command_line, application);
  for (const auto& arg : args) {
    command_line += L' ';
    append_quoted(command_line, widen(arg));
  }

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

  // Only the three standard handles reach the child: sockets of the local server must not live
  // on in a program started from here.
  HANDLE inherited[3] = {input.get(), write_end.get(), errors.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return result;
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = errors.get();
  startup.lpAttributeList = attributes;

  Handle job(CreateJobObjectW(nullptr, nullptr));
  PROCESS_INFORMATION info{};
  const BOOL created =
      CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                         CREATE_UNICODE_ENVIRONMENT,
                     nullptr, nullptr, &startup.StartupInfo, &info);
  DeleteProcThreadAttributeList(attributes);
  write_end.reset();
  if (!created) return result;
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // In the job before it runs a single instruction, so that none of its children escapes.
  if (job.get()) AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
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
