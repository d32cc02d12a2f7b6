// The notification-area icon on Windows (Shell_NotifyIconW). The icon, its hidden owner window
// and its menu live on the thread "studio-tray", which runs their message loop; every
// operation is queued to that thread, and the menu actions run there. A left click (or Enter
// on the focused icon) runs the default item; the menu opens on a right click or the context
// menu key. When Explorer restarts, the icon is added again.
#include <windows.h>
// After windows.h, which they build on.
#include <shellapi.h>
#include <windowsx.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/tray.hpp"
#include "platform/windows/icon.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT WM_TRAY_TASKS = WM_APP + 2;
constexpr UINT ICON_ID = 1;
constexpr const wchar_t* WINDOW_CLASS = L"ZentadokStudioTray";

// The fixed-size text fields of NOTIFYICONDATAW, cut without splitting a surrogate pair.
template <std::size_t N>
void copy_text(wchar_t (&field)[N], const std::string& text) {
  std::wstring wide = windows::widen(text);
  std::size_t n = std::min(wide.size(), N - 1);
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  std::copy_n(wide.data(), n, field);
  field[n] = L'\0';
}

// The icon's state; the thread "studio-tray" holds it as long as its loop runs, so that the
// icon object may go away from a menu action on that very thread.
class Core {
 public:
  explicit Core(std::string name) : name_(std::move(name)) {}

  // True once, for the show() that starts the thread.
  bool begin() {
    std::lock_guard lock(mutex_);
    if (started_ || removed_) return false;
    started_ = true;
    return true;
  }

  // The window must exist before anything is queued to it.
  void wait_ready() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return window_ready_; });
  }

  void set_image(const TrayImage& image) {
    post([this, image] {
      HICON icon = windows::make_icon(image);
      if (!icon) return;
      replace_icon(icon);
      data_.uFlags = NIF_ICON;
      Shell_NotifyIconW(NIM_MODIFY, &data_);
    });
  }

  void set_tooltip(const std::string& tooltip) {
    post([this, tooltip] {
      copy_text(data_.szTip, tooltip);
      data_.uFlags = NIF_TIP | NIF_SHOWTIP;
      Shell_NotifyIconW(NIM_MODIFY, &data_);
    });
  }

  void notify(const std::string& title, const std::string& message) {
    post([this, title, message] {
      NOTIFYICONDATAW balloon = data_;
      balloon.uFlags = NIF_INFO;
      copy_text(balloon.szInfoTitle, title);
      copy_text(balloon.szInfo, message);
      balloon.dwInfoFlags = NIIF_INFO;
      Shell_NotifyIconW(NIM_MODIFY, &balloon);
    });
  }

  void remove() {
    {
      std::lock_guard lock(mutex_);
      if (removed_) return;
      removed_ = true;
      if (!window_) return;
    }
    // Also from a menu action on the tray thread: the message is handled after it returns.
    PostMessageW(window_, WM_CLOSE, 0, 0);
  }

  // The thread's loop, until the window goes.
  void run(TrayImage image, std::string tooltip, std::vector<TrayMenuItem> menu) {
    windows::name_this_thread(L"studio-tray");
    items_ = std::move(menu);
    HWND window = create_window();
    {
      std::lock_guard lock(mutex_);
      window_ = window;
      window_ready_ = true;
    }
    ready_.notify_all();
    if (!window) return;

    data_.cbSize = sizeof data_;
    data_.hWnd = window;
    data_.uID = ICON_ID;
    data_.uCallbackMessage = WM_TRAY_CALLBACK;
    replace_icon(windows::make_icon(image));
    copy_text(data_.szTip, tooltip);
    add_icon();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (data_.hIcon) DestroyIcon(data_.hIcon);
  }

 private:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (!window_ || removed_) return;
    tasks_.push_back(std::move(task));
    PostMessageW(window_, WM_TRAY_TASKS, 0, 0);
  }

  HWND create_window() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &Core::window_proc;
    cls.hInstance = instance;
    cls.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&cls);  // fails harmlessly when a second icon registered it already
    // A hidden top-level window (not a message-only one): only those hear "TaskbarCreated".
    return CreateWindowExW(0, WINDOW_CLASS, windows::widen(name_).c_str(), WS_OVERLAPPED, 0, 0, 0,
                           0, nullptr, nullptr, instance, this);
  }

  void add_icon() {
    data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    Shell_NotifyIconW(NIM_ADD, &data_);
    data_.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data_);
  }

  void replace_icon(HICON icon) {
    if (data_.hIcon) DestroyIcon(data_.hIcon);
    data_.hIcon = icon;
  }

  void run_tasks() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  void run_action(std::size_t index) {
    if (index >= items_.size() || !items_[index].action) return;
    try {
      items_[index].action();
    } catch (...) {
      // A failing menu action leaves the icon as it is.
    }
  }

  void open_menu(HWND window, POINT at) {
    HMENU popup = CreatePopupMenu();
    if (!popup) return;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].label.empty()) {
        AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      AppendMenuW(popup, MF_STRING, i + 1, windows::widen(items_[i].label).c_str());
      if (items_[i].is_default) SetMenuDefaultItem(popup, static_cast<UINT>(i + 1), FALSE);
    }
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window);
    const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
        popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, window, nullptr));
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(popup);
    if (chosen > 0) run_action(chosen - 1);
  }

  void run_default() {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].is_default) return run_action(i);
  }

  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      add_icon();
      return 0;
    }
    switch (message) {
      case WM_TRAY_TASKS:
        run_tasks();
        return 0;
      case WM_TRAY_CALLBACK:
        switch (LOWORD(lparam)) {
          case NIN_SELECT:
          case NIN_KEYSELECT:
            run_default();
            break;
          case WM_CONTEXTMENU:
            open_menu(window, POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
            break;
        }
        return 0;
      case WM_CLOSE:
        Shell_NotifyIconW(NIM_DELETE, &data_);
        DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<Core*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    }
    auto* self = reinterpret_cast<Core*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return self ? self->handle(window, message, wparam, lparam)
                : DefWindowProcW(window, message, wparam, lparam);
  }

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  bool removed_ = false;
  bool window_ready_ = false;
  HWND window_ = nullptr;
  std::deque<std::function<void()>> tasks_;
  // Only the tray thread touches these.
  std::vector<TrayMenuItem> items_;
  NOTIFYICONDATAW data_{};
  UINT taskbar_created_ = 0;
};

class NotifyAreaIcon final : public TrayIcon {
 public:
  explicit NotifyAreaIcon(std::string name) : core_(std::make_shared<Core>(std::move(name))) {}

  ~NotifyAreaIcon() override {
    core_->remove();
    if (!thread_.joinable()) return;
    // From a menu action the loop is still running this very call: it ends on its own.
    if (std::this_thread::get_id() == thread_.get_id())
      thread_.detach();
    else
      thread_.join();
  }

  void show(const TrayImage& image, const std::string& tooltip,
            std::vector<TrayMenuItem> menu) override {
    if (!core_->begin()) return;
    thread_ = std::thread([core = core_, image, tooltip, menu = std::move(menu)]() mutable {
      core->run(std::move(image), std::move(tooltip), std::move(menu));
    });
    core_->wait_ready();
  }
  void set_image(const TrayImage& image) override { core_->set_image(image); }
  void set_tooltip(const std::string& tooltip) override { core_->set_tooltip(tooltip); }
  void notify(const std::string& title, const std::string& message) override {
    core_->notify(title, message);
  }
  void remove() override { core_->remove(); }

 private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TrayIcon> make_tray_icon(const std::string& name) {
  return std::make_unique<NotifyAreaIcon>(name);
}

}  // namespace platform
