/*
 * Creates uniquely named folders under the system's temporary folder, swaps environment variables
 * for a while, and reads and writes whole files. TempAgentHome joins the first two: its variables
 * point into its own folder. The environment belongs to the whole process, so ScopedEnv objects
 * for the same variable must be nested, the last one set being the first restored.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/paths.hpp"

namespace test_support {
namespace {

// The C runtime of Windows has neither mkdtemp nor setenv (the Windows build runs these tests
// too).
#ifdef _WIN32
// Where the platform's folders take the user's home from.
constexpr const char* USER_HOME_VARIABLE = "USERPROFILE";

std::filesystem::path make_temp_dir() {
  const auto base = std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = base / ("zk-test-" + std::to_string(random()));
    // create_directory returns false when the folder already exists, so a name that is taken leads
    // to another random number; other errors throw.
    if (std::filesystem::create_directory(path)) return path;
  }
  throw std::runtime_error("no temporary folder could be made");
}
// Through the wide functions, which the platform's own reads use: text beyond the ANSI code
// page (a Czech user name) arrives intact.
std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* value = _wgetenv(base::path_from_utf8(name).wstring().c_str());
  if (!value) return std::nullopt;
  return base::to_utf8(std::filesystem::path(value));
}
// The Windows runtime removes a variable that is given an empty value, so null and "" have the
// same effect here.
void set_env(const std::string& name, const char* value) {
  (void)_wputenv_s(base::path_from_utf8(name).wstring().c_str(),
                   value ? base::path_from_utf8(value).wstring().c_str() : L"");
}
#else
std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied into a string at once, because a later setenv may invalidate the pointer from getenv.
  return value;
}
constexpr const char* USER_HOME_VARIABLE = "HOME";

std::filesystem::path make_temp_dir() {
  // mkdtemp replaces the six X in place, so it needs a writable buffer, which afterwards holds the
  // real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "zk-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
void set_env(const std::string& name, const char* value) {
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
}
#endif

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  // The error code overloads keep the destructor from throwing; a folder that cannot be removed
  // stays behind.
  std::error_code ec;
  // A test may have taken the owner's rights away from the folder, which would block the removal
  // of its content. Only the top folder gets them back here.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value has to be read before the new one replaces it. An empty optional means the
  // variable is unset, both now and on restoring.
  old_ = get_env(name_);
  set_env(name_, value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_ ? old_->c_str() : nullptr); }

// Members are built in the order of their declaration, so `dir_` exists before the two variables
// take their paths from it. Destruction runs backwards: the variables are restored before the
// folder goes.
TempAgentHome::TempAgentHome()
    : agent_home_("ZENTADOK_AGENT_HOME", (dir_.path() / "home").string()),
      user_home_(USER_HOME_VARIABLE, (dir_.path() / "user").string()) {
  // Only the user's folder is created; "home" is named by the variable but does not exist yet.
  std::filesystem::create_directories(user_home());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // An empty file sets the fail flag of `s`, which is not checked, so the result is an empty
  // string.
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& path, const std::string& content) {
  // Missing parent folders are made first, so a test can write straight into a deep path.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace test_support
