/*
 * Sends the process's standard output and error into a size-limited log file. The capture hands
 * each piece of text to the logger's write, which rotates the file when it has grown too large,
 * appends and flushes. The redirect object owns both, and the logger has to outlive the capture
 * because the callback holds a plain reference to it. Setup does nothing when output already has
 * somewhere to go.
 */
#include "orlenza/log_redirect.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/log_folder.hpp"
#include "platform/output_capture.hpp"

namespace orlenza {
namespace fs = std::filesystem;

fs::path log_path() { return platform::log_folder(platform::home_folder()) / "studio.log"; }

SafeRotatingLogger::SafeRotatingLogger(fs::path path) : path_(std::move(path)) {
  std::lock_guard lock(mutex_);
  open();
}

SafeRotatingLogger::~SafeRotatingLogger() {
  if (file_) std::fclose(file_);
}

// The caller must hold mutex_. The old stream is closed first: otherwise it would keep writing to
// the renamed file, or block the rename on Windows.
void SafeRotatingLogger::open() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  bool folder_ok = !ec;
  if (folder_ok) {
    // The log tells what the user did and when: for the user's eyes alone.
    std::error_code pc;
    fs::permissions(path_.parent_path(), fs::perms::owner_all, pc);
    auto size = fs::file_size(path_, ec);
    if (!ec && size > LOG_ROTATE_BYTES) {
      // A failure here leaves the current file in place; the next write tries again.
      auto old = path_;
      old += ".1";
      std::error_code rc;
      // A missing old file is no error here, so the first rotation works too. One earlier log is
      // kept; the one before it is lost.
      fs::remove(old, rc);
      if (!rc) fs::rename(path_, old, rc);
    }
    file_ = platform::open_for_append(path_);
  }
}

void SafeRotatingLogger::write(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  // The size is taken before the new text is added, so the limit can be passed once: at 999,990
  // bytes a 100-byte text still goes in, and the write after it rotates.
  if (!ec && size > LOG_ROTATE_BYTES) open();
  if (!file_) return;
  (void)std::fwrite(text.data(), 1, text.size(), file_);
  (void)std::fflush(file_);
}

void SafeRotatingLogger::flush() {
  std::lock_guard lock(mutex_);
  if (file_) (void)std::fflush(file_);
}

namespace {

bool installed_program() {
  std::error_code ec;
  auto exe = platform::started_program_path();
  if (exe.empty()) return false;
  // Looks beside the program's own folder: for /usr/bin/app it tests /usr/share/zentadok.
  return fs::is_directory(exe.parent_path().parent_path() / "share" / "zentadok", ec);
}

}  // namespace

bool needs_log_redirect() { return installed_program() || platform::output_goes_nowhere(); }

struct LogRedirect::Impl {
  // Declared first, so that it outlives the capture's reader thread.
  std::unique_ptr<SafeRotatingLogger> logger;
  std::unique_ptr<platform::OutputCapture> capture;
};

// Defined here because destroying impl_ needs the complete Impl.
LogRedirect::~LogRedirect() = default;

std::unique_ptr<LogRedirect> redirect_output_to(const fs::path& path) {
  auto logger = std::make_unique<SafeRotatingLogger>(path);
  // Stays valid when the unique_ptr is moved below: the pointer moves, the logger itself does not.
  auto& sink = *logger;
  auto capture =
      platform::OutputCapture::start([&sink](std::string_view text) { sink.write(text); });
  if (!capture) return nullptr;
  std::unique_ptr<LogRedirect> redirect(new LogRedirect());
  redirect->impl_ = std::make_unique<LogRedirect::Impl>();
  redirect->impl_->logger = std::move(logger);
  redirect->impl_->capture = std::move(capture);
  return redirect;
}

std::unique_ptr<LogRedirect> setup_noconsole_logging() {
  if (!needs_log_redirect()) return nullptr;
  return redirect_output_to(log_path());
}

}  // namespace orlenza
