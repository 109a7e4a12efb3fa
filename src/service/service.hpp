#pragma once
// The service body: the start-up sequence, the three long-lived threads and Stop.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "core/error.hpp"
#include "core/wait_group.hpp"
#include "platform/service_host.hpp"

namespace service {

// The start-up steps and threads that other components provide. Each is bound to the real
// component by DefaultSteps(); tests replace single steps.
struct Steps {
  // Makes D/log/stderr.txt the process's standard error (tests keep their own).
  std::function<core::Status(const std::filesystem::path&)> initStdErrFile;
  std::function<core::Status()> updateConfig;
  // Ok(true) when the hardware signature changed.
  std::function<core::Result<bool>()> checkDeviceSignature;
  std::function<void()> doQuit;
  std::function<core::Status()> initRandomDb;
  std::function<core::Status()> initActivityDb;
  std::function<void()> updateIfAgentUpgraded;
  // Whether a page of memory can be locked; the keys are held nowhere else.
  std::function<core::Status()> checkLockedMemory;
  // The three threads; each returns when the service stop signal fires.
  std::function<void(std::stop_token)> ipcThread;
  std::function<void(std::stop_token)> websocketThread;
  std::function<void(std::stop_token)> syncThread;
  // Keeps the status snapshot current, also while the service idles in a final status.
  std::function<void(std::stop_token)> statusThread;
  // At stop, after the threads: a last try to store activity records still held in memory.
  std::function<void()> saveHeldActivity;
};

Steps DefaultSteps();

platform::ServiceConfig LoadServiceConfig();

class Program {
 public:
  explicit Program(Steps steps, std::chrono::milliseconds stopLimit = std::chrono::seconds(5))
      : steps_(std::move(steps)), stopLimit_(stopLimit) {}
  ~Program();

  // Starts the body on its own thread; never fails.
  core::Status Start();
  // Fires the stop signal and waits for the threads at most the stop limit.
  core::Status Stop();
  // True once the body has returned (stopped during the start-up, or after its threads).
  bool BodyDone() const { return bodyDone_.load(); }

 private:
  // kIdle: settled idle with the status snapshot kept; kIdleBare: settled idle with no data
  // folder to keep it in; kEnd: a stop request ended the start-up.
  enum class Next { kEnd, kIdle, kIdleBare, kThreads };
  void run(std::stop_token idle);
  // The start-up steps; a stop signal ends them before the next step.
  Next startup();
  void startThread(const std::function<void(std::stop_token)>& fn);

  Steps steps_;
  std::chrono::milliseconds stopLimit_;
  core::WaitGroup group_;
  // Holds one while the start-up steps run, so that Stop lets the step in progress finish.
  core::WaitGroup startup_;
  std::jthread body_;
  std::vector<std::jthread> threads_;
  std::mutex threadsMu_;
  std::atomic<bool> bodyDone_{false};
};

}  // namespace service
