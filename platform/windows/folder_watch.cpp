#include "platform/folder_watch.hpp"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/threads.hpp"
#include "platform/windows/wide.hpp"

namespace platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Names (created, renamed in, removed: FILE_NAME), writes and sizes: what a copy or a download
// into the folder causes.
constexpr DWORD FILTER =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
// The completion key of the packets that wake the watch's thread; folders use their address.
constexpr ULONG_PTR WAKE_KEY = 0;
// How long the end waits for the system to give back the buffers of cancelled reads.
constexpr DWORD CANCEL_WAIT_MS = 5000;

class NoWatch final : public FolderWatch {
 public:
  void watch(const std::vector<fs::path>&) override {}
};

// One watched folder with its read in flight. The system writes into `buffer` until the read's
// packet arrives, so the record lives until then, also after its folder was given up.
struct Folder {
  fs::path path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  bool closing = false;
  alignas(DWORD) unsigned char buffer[32 * 1024];

  bool arm() {
    overlapped = OVERLAPPED{};
    return ReadDirectoryChangesW(handle, buffer, sizeof buffer, FALSE, FILTER, nullptr, &overlapped,
                                 nullptr);
  }
};

// ReadDirectoryChangesW on one completion port, served by the thread "folder-watch". The
// folder set changes on that thread only: watch() hands it over and waits until it is in place,
// so that a file made after watch() returns is seen.
class DirectoryChangesWatch final : public FolderWatch {
 public:
  DirectoryChangesWatch(HANDLE port, std::function<void()> settled,
                        std::function<bool(std::string_view)> wanted,
                        std::chrono::milliseconds quiet)
      : port_(port), settled_(std::move(settled)), wanted_(std::move(wanted)), quiet_(quiet) {
    thread_ = std::thread([this] { run(); });
  }

  ~DirectoryChangesWatch() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    PostQueuedCompletionStatus(port_, 0, WAKE_KEY, nullptr);
    thread_.join();
    CloseHandle(port_);
  }

  void watch(const std::vector<fs::path>& folders) override {
    // From the settled callback: the thread that would apply the set is this one.
    if (std::this_thread::get_id() == thread_.get_id()) {
      apply(folders);
      return;
    }
    std::unique_lock lock(mutex_);
    if (stop_) return;
    requested_folders_ = folders;
    const std::uint64_t request = ++requested_;
    PostQueuedCompletionStatus(port_, 0, WAKE_KEY, nullptr);
    applied_changed_.wait(lock, [&] { return applied_ >= request || stop_; });
  }

 private:
  void run() {
    set_thread_name("folder-watch");
    for (;;) {
      DWORD timeout = INFINITE;
      if (due_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - Clock::now()).count();
        timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
      }
      DWORD bytes = 0;
      ULONG_PTR key = WAKE_KEY;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, timeout);
      if (overlapped) {
        completed(reinterpret_cast<Folder*>(key), ok, bytes);
      } else if (ok && key == WAKE_KEY) {
        std::unique_lock lock(mutex_);
        if (stop_) break;
        if (requested_folders_) {
          auto folders = std::move(*requested_folders_);
          requested_folders_.reset();
          const std::uint64_t request = requested_;
          lock.unlock();
          apply(folders);
          lock.lock();
          applied_ = request;
          applied_changed_.notify_all();
        }
      }
      if (due_ && Clock::now() >= *due_) {
        due_.reset();
        settled_();
      }
    }
    shut_down();
  }

  void apply(const std::vector<fs::path>& wanted_folders) {
    std::map<fs::path, std::unique_ptr<Folder>> kept;
    for (const auto& path : wanted_folders) {
      if (kept.count(path)) continue;
      if (auto it = folders_.find(path); it != folders_.end()) {
        kept.insert(folders_.extract(it));
        continue;
      }
      if (auto folder = open(path)) kept.emplace(path, std::move(folder));
    }
    for (auto& [path, folder] : folders_) give_up(std::move(folder));
    folders_ = std::move(kept);
  }

  std::unique_ptr<Folder> open(const fs::path& path) {
    // Shared for deletion, so that the watch never keeps the user from removing the folder.
    HANDLE handle = CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    auto folder = std::make_unique<Folder>();
    folder->path = path;
    folder->handle = handle;
    // A file opens as well, but takes no read of changes.
    if (!CreateIoCompletionPort(handle, port_, reinterpret_cast<ULONG_PTR>(folder.get()), 0) ||
        !folder->arm()) {
      CloseHandle(handle);
      return nullptr;
    }
    return folder;
  }

  // Closing the handle cancels the read; its packet still comes, and frees the record.
  void give_up(std::unique_ptr<Folder> folder) {
    folder->closing = true;
    CancelIoEx(folder->handle, &folder->overlapped);
    CloseHandle(folder->handle);
    folder->handle = INVALID_HANDLE_VALUE;
    closing_.push_back(std::move(folder));
  }

  void completed(Folder* folder, BOOL ok, DWORD bytes) {
    if (folder->closing) {
      std::erase_if(closing_, [folder](const auto& f) { return f.get() == folder; });
      return;
    }
    auto it = folders_.find(folder->path);
    if (it == folders_.end() || it->second.get() != folder) return;
    // More changes than the buffer holds: the system could not say which, so any may be a
    // document.
    const bool overflow = ok ? bytes == 0 : GetLastError() == ERROR_NOTIFY_ENUM_DIR;
    if (!ok && !overflow) {
      // The folder went away (deleted, its drive removed): watched again from the next call
      // that names it and finds it.
      CloseHandle(folder->handle);
      folders_.erase(it);
      return;
    }
    bool changed = overflow;
    for (DWORD at = 0; !overflow && at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      const auto* e = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(folder->buffer + at);
      if (e->Action == FILE_ACTION_ADDED || e->Action == FILE_ACTION_MODIFIED ||
          e->Action == FILE_ACTION_RENAMED_NEW_NAME) {
        const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (counts(*folder, name)) changed = true;
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
    // Every change postpones the call: a copy writes again and again until it is done.
    if (changed) due_ = Clock::now() + quiet_;
    if (!folder->arm()) {
      CloseHandle(folder->handle);
      folders_.erase(it);
    }
  }

  // Files only, whose name the caller wants; a subfolder's own changes report as well.
  bool counts(const Folder& folder, const std::wstring& name) {
    const DWORD attributes = GetFileAttributesW((folder.path / name).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return false;
    return !wanted_ || wanted_(windows::narrow(name));
  }

  void shut_down() {
    for (auto& [path, folder] : folders_) give_up(std::move(folder));
    folders_.clear();
    const auto until = Clock::now() + std::chrono::milliseconds(CANCEL_WAIT_MS);
    while (!closing_.empty() && Clock::now() < until) {
      DWORD bytes = 0;
      ULONG_PTR key = WAKE_KEY;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, 100);
      if (overlapped) completed(reinterpret_cast<Folder*>(key), ok, bytes);
    }
    // A read the system never gave back keeps its buffer: freeing it could let the system
    // write into freed memory.
    for (auto& folder : closing_) (void)folder.release();
    {
      std::lock_guard lock(mutex_);
      applied_changed_.notify_all();
    }
  }

  HANDLE port_;
  std::function<void()> settled_;
  std::function<bool(std::string_view)> wanted_;
  std::chrono::milliseconds quiet_;
  // The watch thread's own.
  std::optional<Clock::time_point> due_;
  std::map<fs::path, std::unique_ptr<Folder>> folders_;
  std::vector<std::unique_ptr<Folder>> closing_;
  // Shared with watch() and the destructor.
  std::mutex mutex_;
  std::condition_variable applied_changed_;
  std::optional<std::vector<fs::path>> requested_folders_;
  std::uint64_t requested_ = 0;
  std::uint64_t applied_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FolderWatch> make_folder_watch(std::function<void()> settled,
                                               std::function<bool(std::string_view)> wanted,
                                               std::chrono::milliseconds quiet) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!port) return std::make_unique<NoWatch>();
  return std::make_unique<DirectoryChangesWatch>(port, std::move(settled), std::move(wanted),
                                                 quiet);
}

}  // namespace platform
