#pragma once
// Runs the pipe thread with recording handlers until the test stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <stop_token>
#include <thread>

#include "ipc/pipe_thread.hpp"
#include "platform/local_socket.hpp"
#include "test_support.hpp"

namespace ipc_test {

class PipeThreadTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds closeLimit, std::chrono::milliseconds retry = std::chrono::seconds(1)) {
    ipc::Services services;
    services.handlers = ipc::Handlers{handler_, handler_, handler_, handler_, gate_, handler_};
    services.auth = FakeAuth();
    ipc::PipeThreadOptions options;
    options.pipeName = "velkorn-test";
    options.closeLimit = closeLimit;
    options.retryFirst = options.retryLongest = retry;
    // Whether a client could connect at the moment the thread said it listens.
    options.listening = [this](const core::Status& st) {
      std::lock_guard lock(listeningMu_);
      listening_.push_back(st ? (Serving() ? "listening, serving" : "listening, not serving") : "failed");
    };
    thread_ = std::jthread([this, services, options] {
      ipc::RunPipeThread(stop_.get_token(), services, options);
      done_ = true;
    });
  }
  void TearDown() override {
    gate_->Open();
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::filesystem::path Path() const { return dir_ / "velkorn-test"; }
  // Whether a client reaches the pipe now.
  bool Serving() const { return platform::DialLocal(Path()).has_value(); }
  // Waits until the thread said it listens, and whether a client could connect then. The test
  // must not probe the pipe before: a Windows pipe has one free instance until the first
  // accept, and two probes racing for it leave the loser waiting for a busy pipe.
  bool StartedServing() {
    return WaitUntil([&] { return !Listening().empty(); }) &&
           Listening() == std::vector<std::string>{"listening, serving"};
  }

  LogCapture log_;
  PipeDir dir_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<GateHandler> gate_ = std::make_shared<GateHandler>();  // "check_login"
  std::vector<std::string> Listening() {
    std::lock_guard lock(listeningMu_);
    return listening_;
  }
  std::mutex listeningMu_;
  std::vector<std::string> listening_;
  // The run watches this source's token, not the jthread's own, so a stop must be requested here
  // before joining.
  std::stop_source stop_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

}  // namespace ipc_test
