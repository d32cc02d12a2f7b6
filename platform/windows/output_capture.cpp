#include "platform/output_capture.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "platform/threads.hpp"

namespace platform {
namespace {

// No handle (a program started without a console), or the null device: a character device
// that is not a console.
bool stream_missing(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return true;
  DWORD mode = 0;
  return type == FILE_TYPE_CHAR && !GetConsoleMode(h, &mode);
}

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// The C runtime's descriptors 1 and 2 and the process's standard handles, which child
// processes and the system's own writers use, all pointed at `handle` (duplicated).
void point_streams_at(HANDLE handle) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return;
  }
  // A program without a console may have no stream behind stdout and stderr at all; the one
  // then opened may get another descriptor than 1 or 2, so that one is pointed too.
  if (_fileno(stdout) < 0) (void)std::freopen("NUL", "w", stdout);
  if (_fileno(stderr) < 0) (void)std::freopen("NUL", "w", stderr);
  for (int target : {1, 2, _fileno(stdout), _fileno(stderr)}) {
    if (target < 0) continue;
    _dup2(fd, target);
    // Binary: the program's "\n" reaches the sink as written, not as CR LF.
    _setmode(target, _O_BINARY);
  }
  _close(fd);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
}

std::atomic<unsigned> pipe_counter{0};

}  // namespace

// The C runtime reserves descriptors 0-2 even without a console (a handle of -2), so no file
// opened later takes them; point_streams_at fills them when the output is captured.
void make_standard_streams_valid() {}

bool output_goes_nowhere() {
  return stream_missing(STD_OUTPUT_HANDLE) || stream_missing(STD_ERROR_HANDLE);
}

struct OutputCapture::Impl {
  std::function<void(std::string_view)> sink;
  HANDLE read = INVALID_HANDLE_VALUE;
  // Set by the destructor: drain what is in the pipe and end.
  HANDLE stop = nullptr;
  std::thread reader;

  void run();
};

// An overlapped read that the stop event can interrupt: a child that inherited the streams may
// keep the pipe open, so the reader never waits for the pipe's end.
void OutputCapture::Impl::run() {
  set_thread_name("log-writer");
  char buf[16384];
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return;
  bool stopping = false;
  while (!stopping) {
    ResetEvent(ov.hEvent);
    DWORD n = 0;
    if (!ReadFile(read, buf, sizeof buf, nullptr, &ov)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) break;
      HANDLE waits[2] = {ov.hEvent, stop};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        stopping = true;
        CancelIoEx(read, &ov);
      }
    }
    // After a cancel the read may still have completed with data: that is delivered too.
    if (!GetOverlappedResult(read, &ov, &n, TRUE)) {
      if (GetLastError() != ERROR_OPERATION_ABORTED) break;
      n = 0;
    }
    if (n > 0) sink(std::string_view(buf, n));
  }
  // What is already in the pipe still goes out; nothing more is waited for.
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
    ResetEvent(ov.hEvent);
    DWORD n = 0;
    if (!ReadFile(read, buf, sizeof buf, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) break;
    if (!GetOverlappedResult(read, &ov, &n, TRUE) || n == 0) break;
    sink(std::string_view(buf, n));
  }
  CloseHandle(ov.hEvent);
}

OutputCapture::~OutputCapture() {
  if (!impl_) return;
  flush_all();
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  if (null_device != INVALID_HANDLE_VALUE) point_streams_at(null_device);
  SetEvent(impl_->stop);
  if (impl_->reader.joinable()) impl_->reader.join();
  CloseHandle(impl_->read);
  CloseHandle(impl_->stop);
}

std::unique_ptr<OutputCapture> OutputCapture::start(std::function<void(std::string_view)> sink) {
  // A named pipe, because only those read overlapped; the name is private to this process.
  const std::wstring name = L"\\\\.\\pipe\\zentadok-output-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(pipe_counter.fetch_add(1));
  HANDLE read = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr);
  if (read == INVALID_HANDLE_VALUE) return nullptr;
  // Inheritable on purpose: child processes write there as well.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE write = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (write == INVALID_HANDLE_VALUE || !stop) {
    if (write != INVALID_HANDLE_VALUE) CloseHandle(write);
    if (stop) CloseHandle(stop);
    CloseHandle(read);
    return nullptr;
  }
  std::unique_ptr<OutputCapture> capture(new OutputCapture());
  capture->impl_ = std::make_unique<Impl>();
  auto& impl = *capture->impl_;
  impl.sink = std::move(sink);
  impl.read = read;
  impl.stop = stop;
  flush_all();
  // Both streams share the one pipe, so the sink gets things in the order in which they were
  // written whichever stream they took.
  point_streams_at(write);
  impl.reader = std::thread([&impl] { impl.run(); });
  return capture;
}

}  // namespace platform
