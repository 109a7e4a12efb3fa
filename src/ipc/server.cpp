#include "ipc/server.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/stop.hpp"
#include "core/wait_group.hpp"

namespace ipc {

void responseError(IChannel& channel, int code, std::string_view reason) {
  Response response;
  response.SetData(false, ErrorResult{code, std::string(reason)});
  auto text = encodeRecord(response);
  if (!text) {
    LOG_ERROR(Log(), "Encode response failed ({})", text.error());
    return;
  }
  if (auto st = channel.Write(*text); !st) LOG_ERROR(Log(), "Send response failed ({})", st.error());
}

namespace {

// Overwrites every text of a JSON value in place.
void wipeTexts(core::json::Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    OPENSSL_cleanse(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& e : value) wipeTexts(e);
  }
}

void runAuth(const Auth& auth, bool& authenticated, std::string_view data, ChannelPipe& channel) {
  core::Result<SessionKey> key =
      auth.handshake ? auth.handshake(data, channel) : core::Fail(core::Error("no handshake available"));
  if (!key) {
    LOG_WARN(Log(), "SRP failed");
    return;
  }
  core::Result<std::unique_ptr<IPipe>> layer =
      auth.newLayer ? auth.newLayer(*key) : core::Fail(core::Error("no channel encryption available"));
  OPENSSL_cleanse(key->data(), key->size());
  if (!layer) {
    LOG_ERROR(Log(), "NewEncryptedChannel ({})", layer.error());
    return;
  }
  channel.AddPipe(std::move(*layer));
  authenticated = true;
}

}  // namespace

void handleRequest(const Protocol& protocol, bool& authenticated, std::string_view message, ChannelPipe& channel) {
  Request req;
  if (auto st = core::json::DecodeInto(message, req); !st) {
    LOG_ERROR(Log(), "Fail to parse request ({}, {})", st.error(), message);
    responseError(channel, kCodeInvalidRequest, kReasonInvalidRequest);
    return;
  }
  if (req.Action == "auth") {
    runAuth(protocol.auth, authenticated, req.Data.text, channel);
    return;
  }

  const Config* route = protocol.routes.Route(req.Action);
  Response response;
  std::string sent;
  bool handled = false;
  std::optional<ErrorResult> failure;
  if (route == nullptr) {
    LOG_ERROR(Log(), "Request of unknown action ({})", req.Action);
    failure = ErrorResult{kCodeInvalidRequest, std::string(kReasonInvalidRequest)};
  } else {
    if (route->NeedAuthenticated && !authenticated) {
      response.SetData(false, ErrorResult{kCodeActionRequires, std::string(kReasonActionRequires)});
    } else {
      response = route->Handler->Handle(req.Data.text);
      handled = true;
    }
    if (auto text = encodeRecord(response); !text) {
      LOG_ERROR(Log(), "Encode response failed ({})", text.error());
      failure = ErrorResult{kCodeInternal, std::string(kReasonEncodeResponseFailed)};
    } else {
      sent = std::move(*text);
      if (auto st = channel.Write(sent); !st) {
        LOG_ERROR(Log(), "Send response failed ({})", st.error());
        failure = ErrorResult{kCodeInternal, std::string(kReasonWriteResponseFailed)};
      }
    }
  }
  // Whatever happened above: the handler's clean-up, then the recorded error reply.
  if (handled) route->Handler->AfterHandle(response);
  if (response.Secret) {
    wipeTexts(response.Data);
    OPENSSL_cleanse(sent.data(), sent.size());
  }
  if (failure) responseError(channel, failure->Code, failure->Reason);
}

// At a stop, a connection that waits for its next request is cut at once (a thousand idle
// clients must not hold the stop); one in the middle of a request gets until Close's deadline.
struct Server::Shared {
  std::shared_ptr<const Protocol> protocol;
  core::WaitGroup wg;  // the pending accept plus every live connection worker
  std::mutex connMu;
  std::unordered_map<platform::LocalConnection*, bool> live;  // connection -> busy with a request
  bool stopping = false;  // Close has begun: no new request starts

  void track(platform::LocalConnection* c) {
    std::lock_guard lock(connMu);
    live.emplace(c, false);
    if (stopping) c->Shutdown();
  }
  void untrack(platform::LocalConnection* c) {
    std::lock_guard lock(connMu);
    live.erase(c);
  }
  // False once the stop has begun: the worker ends instead of handling the request.
  bool beginRequest(platform::LocalConnection* c) {
    std::lock_guard lock(connMu);
    if (stopping) return false;
    live[c] = true;
    return true;
  }
  void endRequest(platform::LocalConnection* c) {
    std::lock_guard lock(connMu);
    live[c] = false;
    if (stopping) c->Shutdown();
  }
  void cutIdle() {
    std::lock_guard lock(connMu);
    stopping = true;
    for (auto& [c, busy] : live) {
      if (!busy) c->Shutdown();
    }
  }
  void cutAll() {
    std::lock_guard lock(connMu);
    stopping = true;
    for (auto& entry : live) entry.first->Shutdown();
  }

  // Workers that have served a connection wait a while for the next one, so a sign-in does not
  // pay for a thread's start and end. Each idle worker is counted in wg until it ends.
  std::mutex poolMu;
  std::condition_variable poolCv;
  std::deque<std::unique_ptr<platform::LocalConnection>> handoff;  // accepted, for an idle worker
  std::size_t idle = 0;
  bool poolClosed = false;

  // Hands the connection to an idle worker; false when none waits for one.
  bool handOff(std::unique_ptr<platform::LocalConnection>& c) {
    {
      std::lock_guard lock(poolMu);
      if (poolClosed || idle <= handoff.size()) return false;
      handoff.push_back(std::move(c));
    }
    poolCv.notify_one();
    return true;
  }
  // Waits as an idle worker; the next connection, or none when the pool is full, closed or
  // nothing came in time (the worker then ends).
  std::unique_ptr<platform::LocalConnection> nextConnection() {
    std::unique_lock lock(poolMu);
    if (poolClosed || idle >= kIdleWorkers) return nullptr;
    ++idle;
    poolCv.wait_for(lock, kIdleWait, [&] { return !handoff.empty() || poolClosed; });
    --idle;
    if (handoff.empty()) return nullptr;
    auto c = std::move(handoff.front());
    handoff.pop_front();
    return c;
  }
  void closePool() {
    std::lock_guard lock(poolMu);
    poolClosed = true;
    poolCv.notify_all();
  }

  static constexpr std::size_t kIdleWorkers = 2;
  static constexpr std::chrono::seconds kIdleWait{30};
};

Server::Server(std::unique_ptr<platform::LocalListener> listener, std::shared_ptr<Shared> shared)
    : listener_(std::move(listener)), shared_(std::move(shared)) {}

core::Result<std::shared_ptr<Server>> Server::NewServer(std::string_view pipeName,
                                                        std::shared_ptr<const Protocol> protocol) {
  auto listener = platform::ListenLocal(platform::PipePath(pipeName));
  if (!listener) return core::Fail(listener.error());
  auto shared = std::make_shared<Shared>();
  shared->protocol = std::move(protocol);
  return std::shared_ptr<Server>(new Server(std::move(*listener), std::move(shared)));
}

Server::~Server() { StopAccepting(); }

core::Status Server::Handle() {
  shared_->wg.Add(1);
  auto conn = listener_->Accept();
  // Out of descriptors or memory (a flood of clients, a leak elsewhere) passes: wait a little,
  // longer each time, and accept again, so the pipe serves once the flood is gone.
  constexpr std::chrono::milliseconds kFirstPause{5}, kLongestPause{1000};
  std::chrono::milliseconds pause{0};
  int failures = 0;
  while (!conn && core::Is(conn.error(), platform::kAcceptOutOfResources) && !abort_.stop_requested()) {
    if (failures++ == 0) LOG_WARN(Log(), "accept failed ({}), accepting again after a pause", conn.error());
    pause = std::min(pause == pause.zero() ? kFirstPause : pause * 2, kLongestPause);
    if (!core::SleepFor(abort_.get_token(), pause)) break;
    conn = listener_->Accept();
  }
  if (conn && failures > 0) LOG_INFO(Log(), "accept works again after {} failed attempts", failures);
  if (!conn) {
    if (abort_.stop_requested()) {
      LOG_INFO(Log(), "ipc need to stop, stop handle");
    } else {
      LOG_ERROR(Log(), "accept failed ({})", conn.error());
    }
    shared_->wg.Done();
    return core::Fail(conn.error());
  }
  // Count the connection before the accept is uncounted, so Close never sees zero between.
  shared_->wg.Add(1);
  shared_->wg.Done();
  platform::LocalConnection* raw = conn->get();
  shared_->track(raw);
  if (shared_->handOff(*conn)) return {};
  shared_->wg.Add(1);  // the worker itself, until it ends
  try {
    std::thread([shared = shared_, c = std::move(*conn)]() mutable {
      for (; c; c = shared->nextConnection()) serve(shared, std::move(c));
      shared->wg.Done();
    }).detach();
  } catch (const std::system_error& e) {
    // The lambda and with it the connection are gone; the client sees its pipe close.
    LOG_ERROR(Log(), "start connection worker failed ({})", e.what());
    shared_->untrack(raw);
    shared_->wg.Done();
    shared_->wg.Done();
  }
  return {};
}

void Server::StopAccepting() {
  abort_.request_stop();
  if (auto st = listener_->Close(); !st) LOG_WARN(Log(), "ipc close failed {}", st.error());
  shared_->closePool();
}

core::Status Server::Close(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lock(lock_);
  if (stopped_) return {};
  stopped_ = true;
  abort_.request_stop();
  core::Status st = listener_->Close();
  if (!st) LOG_WARN(Log(), "ipc close failed {}", st.error());
  shared_->closePool();
  if (deadline) {
    shared_->cutIdle();
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (!shared_->wg.WaitFor(std::max(left, std::chrono::steady_clock::duration::zero()))) shared_->cutAll();
  }
  shared_->wg.Wait();
  return st;
}

void Server::serve(const std::shared_ptr<Shared>& shared, std::unique_ptr<platform::LocalConnection> conn) {
  {
    StringIpc ipc(*conn, kDelimiter);
    ChannelPipe channel(ipc);
    bool authenticated = false;
    std::optional<core::Error> failure;
    for (;;) {
      auto msg = channel.Read();
      if (!msg) {
        failure = msg.error();
        break;
      }
      if (!*msg || !shared->beginRequest(conn.get())) break;
      handleRequest(*shared->protocol, authenticated, **msg, channel);
      shared->endRequest(conn.get());
    }
    if (failure) {
      LOG_ERROR(Log(), "channel closed unexpectedly ({})", *failure);
    } else {
      LOG_DEBUG(Log(), "channel closed by client");
    }
  }
  shared->untrack(conn.get());
  (void)conn->Close();
  conn.reset();
  shared->wg.Done();
}

}  // namespace ipc
