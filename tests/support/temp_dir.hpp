// Fresh temporary folders for tests, and an agent home that points ZENTADOK_AGENT_HOME at one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// A new empty folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the object's lifetime and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An agent home in a fresh folder: ZENTADOK_AGENT_HOME names "<tmp>/home", the user's home
// folder (HOME; USERPROFILE on Windows) is "<tmp>/user", so the default documents root is
// "<tmp>/user/Zentadok".
class TempAgentHome {
 public:
  TempAgentHome();
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path user_home() const { return dir_.path() / "user"; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv agent_home_;
  ScopedEnv user_home_;
};

// Whole content of a file (binary).
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& content);

}  // namespace test_support
