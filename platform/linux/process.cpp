// Child processes on Linux: posix_spawn (no shell, no inherited descriptors but the three
// standard ones, default signal handling), its own process group so that a time-out ends its
// children too, and a pidfd so that the wait for the exit and for output is one poll.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Reads what is there without waiting; false at the end of the stream.
bool read_available(int fd, ProcessResult& result, std::size_t limit) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = limit - result.output.size();
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      result.output.append(buffer, take);
      if (take < static_cast<std::size_t>(n)) result.output_truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

std::optional<std::string> find_program(const std::string& program,
                                        const std::optional<std::string>& search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos)
    return is_executable_file(program) ? std::optional(program) : std::nullopt;
  std::string folders;
  if (search_path) {
    folders = *search_path;
  } else if (const char* path = std::getenv("PATH")) {
    folders = path;
  }
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    // An empty entry means the current folder, which a program of ours never searches.
    if (!folder.empty()) {
      std::string candidate = folder + "/" + program;
      if (is_executable_file(candidate)) return candidate;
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

  int pipe_fds[2] = {-1, -1};
  bool capture = options.max_output > 0;
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture)
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Sockets of the local server must not live on in a browser started from here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&default_signals, sig);
  // The program blocks its quit signals in every thread; a child starts with none blocked.
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path->c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  write_end.reset();
  if (rc != 0) return result;
  result.started = true;

  Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (capture) ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool exited = false;
  int status = 0;
  while (!exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2];
    nfds_t count = 0;
    if (process.get() >= 0) fds[count++] = {process.get(), POLLIN, 0};
    if (read_end.get() >= 0) fds[count++] = {read_end.get(), POLLIN, 0};
    // Without a pidfd (an old kernel) the exit is checked at short intervals.
    int wait_ms = process.get() >= 0 ? static_cast<int>(left.count())
                                     : static_cast<int>(std::min<long>(left.count(), 20));
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (read_end.get() >= 0 && !read_available(read_end.get(), result, options.max_output))
      read_end.reset();
    if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
  }

  if (!exited) {
    result.timed_out = true;
    if (options.leave_running) {
      // Collected by a thread of its own, so that no zombie stays behind.
      std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return result;
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  // Output written just before the exit; a grandchild that keeps the pipe open is not waited for.
  if (read_end.get() >= 0) read_available(read_end.get(), result, options.max_output);
  result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace platform
