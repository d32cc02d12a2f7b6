// Programs of ours that run on beside the program, held in a job object: each is put into the
// job before its first instruction, so every process it starts in turn is held too, and all of
// them can be ended together; the system ends them when the program ends. Only what this object
// started is ever ended. The window's Edge (platform/windows/window.cpp) runs in one.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::windows {

class ProcessJob {
 public:
  ProcessJob();
  // Ends whatever still runs in the job.
  ~ProcessJob();
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;

  // Starts `program` (a full path) with `args` in the job, standard streams null. The process
  // handle (the caller closes it), or null when it could not be started in the job.
  HANDLE start(const std::wstring& program, const std::vector<std::string>& args);
  // The processes that run in the job now.
  std::vector<std::uint32_t> process_ids() const;
  // Waits up to `limit` until no process runs in the job; true when none does.
  bool wait_empty(std::chrono::milliseconds limit) const;
  // Ends every process in the job and waits up to `limit` for them to be gone.
  bool end_all(std::chrono::milliseconds limit);

 private:
  HANDLE job_ = nullptr;
};

}  // namespace platform::windows
