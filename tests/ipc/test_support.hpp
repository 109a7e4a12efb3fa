#pragma once
// Pipe test helpers: a pipe folder per test, a client that speaks the framing, handlers and
// an encryption stand-in that record what the server did.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "ipc/channel.hpp"
#include "ipc/log.hpp"
#include "ipc/server.hpp"
#include "logger/logger.hpp"
#include "platform/local_socket.hpp"

namespace ipc_test {

using namespace std::chrono_literals;

// Waits for a condition with a hard limit; true when it became true.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Pipes of the test's own, set as $ORBIX_PIPE_DIR for the test: a temporary folder on Linux;
// on Windows, where pipes live in one machine-wide name space, a name prefix no other test
// or run uses.
class PipeDir {
 public:
  PipeDir() : path_(MakeRoot()), env_("ORBIX_PIPE_DIR", path_.string()) {}
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path MakeRoot() {
#ifdef _WIN32
    std::random_device rd;
    return std::filesystem::path(R"(\\.\pipe)") / ("orbix-test-" + std::to_string(rd()) + std::to_string(rd()));
#else
    tmp_.emplace();
    return tmp_->path();
#endif
  }
  std::optional<fakes::TempDir> tmp_;
  std::filesystem::path path_;
  fakes::ScopedEnv env_;
};

// Points the loggers at a temporary file (lib_ipc at debug level) and back afterwards. Make
// sure no thread of the test still logs when it goes.
class LogCapture : public fakes::LogCapture {
 public:
  LogCapture() : fakes::LogCapture("lib_ipc=5", [] { ipc::Log(); }) {}
};

inline std::unique_ptr<platform::LocalConnection> Dial(const std::filesystem::path& path) {
  auto conn = platform::DialLocal(path);
  if (!conn) ADD_FAILURE() << "dial " << path << ": " << conn.error().Message();
  return conn ? std::move(*conn) : nullptr;
}

inline std::unique_ptr<platform::LocalConnection> DialOrThrow(const std::filesystem::path& path) {
  auto conn = Dial(path);
  if (!conn) throw std::runtime_error("no connection to " + path.string());
  return conn;
}

// A client of the pipe that frames like the agent.
class Client {
 public:
  // A failed dial ends the test with an exception (a failure), not with a null connection.
  explicit Client(const std::filesystem::path& path) : conn_(DialOrThrow(path)), ipc_(*conn_, ipc::kDelimiter) {}

  // Raw bytes in one write.
  void SendRaw(std::string_view bytes) {
    auto st = Write(bytes);
    EXPECT_TRUE(st) << st.error().Message();
  }
  core::Status Write(std::string_view bytes) {
    const std::string_view parts[1] = {bytes};
    return conn_->Write(parts);
  }
  void Send(std::string_view message) { SendRaw(std::string(message) + std::string(ipc::kDelimiter)); }
  // The next reply; nullopt when the agent ended the stream.
  std::optional<std::string> Recv() {
    auto r = ipc_.Read();
    if (!r) {
      ADD_FAILURE() << "read: " << r.error().Message();
      return std::nullopt;
    }
    return *r;
  }
  std::string Call(std::string_view message) {
    Send(message);
    return Recv().value_or("<end of stream>");
  }
  void CloseWrite() { ASSERT_TRUE(conn_->CloseWrite()); }
  void Close() { (void)conn_->Close(); }

 private:
  std::unique_ptr<platform::LocalConnection> conn_;
  ipc::StringIpc ipc_;
};

// Replies success with {"data": <the raw data it got>} and records every call.
class RecordingHandler : public ipc::IHandler {
 public:
  ipc::Response Handle(std::string_view data) override {
    {
      std::lock_guard lock(m_);
      handled_.emplace_back(data);
    }
    ipc::Response r;
    r.SetData(true, core::json::Json{{"data", std::string(data)}});
    return r;
  }
  void AfterHandle(const ipc::Response& response) override {
    std::lock_guard lock(m_);
    after_.push_back(core::json::Encode(response));
  }
  std::vector<std::string> Handled() const {
    std::lock_guard lock(m_);
    return handled_;
  }
  std::vector<std::string> After() const {
    std::lock_guard lock(m_);
    return after_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> handled_;
  std::vector<std::string> after_;
};

// A handler that answers only once the test opens its gate.
class GateHandler : public RecordingHandler {
 public:
  ipc::Response Handle(std::string_view data) override {
    {
      std::unique_lock lock(gm_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return RecordingHandler::Handle(data);
  }
  void WaitForCaller() {
    std::unique_lock lock(gm_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard lock(gm_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex gm_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Stand-in for the encryption layer: frames below are "<tag>" + message.
class TagLayer : public ipc::IPipe {
 public:
  explicit TagLayer(std::string tag) : prefix_("<" + tag + ">") {}
  core::Result<std::string> Read(std::string_view frame) override {
    if (!frame.starts_with(prefix_)) return core::Fail(core::Errorf("not a {} frame", prefix_));
    return std::string(frame.substr(prefix_.size()));
  }
  core::Result<std::string> Write(std::string_view message) override { return prefix_ + std::string(message); }

 private:
  std::string prefix_;
};

// Stand-in for the handshake: {"username":"ok-<tag>"} succeeds with a key whose text is the
// tag and replies {"success":true}; anything else replies a failure and fails.
inline ipc::Auth FakeAuth() {
  ipc::Auth auth;
  auth.handshake = [](std::string_view data, ipc::IChannel& channel) -> core::Result<ipc::SessionKey> {
    auto j = core::json::Parse(data);
    std::string user = j && j->is_object() && j->contains("username") ? (*j)["username"].get<std::string>() : "";
    ipc::ResponseWithError reply;
    if (!user.starts_with("ok-")) {
      reply.SetErrorCode(ipc::kCodeUserDisabled, "user disabled");
      ipc::responseClient(reply, channel);
      return core::Fail(core::Error("refused"));
    }
    reply.Success = true;
    ipc::responseClient(reply, channel);
    std::string tag = user.substr(3);
    return ipc::SessionKey(tag.begin(), tag.end());
  };
  auth.newLayer = [](std::span<const std::uint8_t> key) -> core::Result<std::unique_ptr<ipc::IPipe>> {
    std::string tag(key.begin(), key.end());
    if (tag == "nolayer") return core::Fail(core::Error("bad key"));
    return std::unique_ptr<ipc::IPipe>(std::make_unique<TagLayer>(tag));
  };
  return auth;
}

}  // namespace ipc_test
