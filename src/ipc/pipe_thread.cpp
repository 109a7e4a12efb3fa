#include "ipc/pipe_thread.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "core/stop.hpp"
#include "ipc/log.hpp"

namespace ipc {

Router BuildRouter(const Handlers& h) {
  Router r;
  r.AddRoute("get_random_key", Config{true, h.GetRandomKey});
  r.AddRoute("check_websocket_connected", Config{false, h.CheckWebsocketConnected});
  r.AddRoute("check_master_key", Config{false, h.CheckMasterKey});
  r.AddRoute("set_connected", Config{false, h.SetConnected});
  r.AddRoute("check_login", Config{false, h.CheckLogin});
  r.AddRoute("add_activity", Config{false, h.AddActivity});
  return r;
}

void RunPipeThread(std::stop_token stop) { RunPipeThread(std::move(stop), DefaultServices(), PipeThreadOptions{}); }

void RunPipeThread(std::stop_token stop, Services services, PipeThreadOptions options) {
  LOG_INFO(Log(), "[ipcThread] start");
  auto protocol = std::make_shared<Protocol>();
  protocol->routes = BuildRouter(services.handlers);
  protocol->auth = std::move(services.auth);
  std::shared_ptr<const Protocol> shared = protocol;
  LOG_INFO(Log(), "create ipc server");

  // Every server made; the listening worker adds to it and the stop closes them all.
  std::mutex mu;
  std::vector<std::shared_ptr<Server>> servers;

  std::jthread listening([&] {
    // Whoever holds the name (another agent, or any local user's process while this one was
    // not listening) may let go of it later: the thread keeps trying until it has the name.
    // Told once an outage (the holder's name may come and go between tries).
    bool refusalTold = false;
    bool serving = false;
    int failures = 0;
    std::chrono::milliseconds pause{0};
    for (;;) {
      std::shared_ptr<Server> server;
      {
        std::lock_guard lock(mu);
        if (stop.stop_requested()) return;
        auto made = Server::NewServer(options.pipeName, shared);
        if (made) {
          server = std::move(*made);
          servers.push_back(server);
        } else if (!refusalTold) {
          LOG_ERROR(Log(), "create ipc server failed: {}", made.error());
          refusalTold = true;
          serving = false;
          if (options.listening) options.listening(core::Fail(made.error()));
        }
      }
      if (!server) {
        ++failures;
        pause = std::min(pause == pause.zero() ? options.retryFirst : pause * 2, options.retryLongest);
        if (!core::SleepFor(stop, pause)) return;
        continue;
      }
      if (failures > 0) LOG_INFO(Log(), "create ipc server: serving after {} failed attempts", failures);
      failures = 0;
      pause = pause.zero();
      refusalTold = false;
      if (!serving && options.listening) options.listening({});
      serving = true;
      while (server->Handle()) {
      }
      // Free the name for the next server; this one's connections go on until the stop.
      server->StopAccepting();
    }
  });

  core::WaitForStop(stop);
  {
    std::lock_guard lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + options.closeLimit;
    for (auto& s : servers) (void)s->Close(deadline);
  }
  listening.join();
  LOG_INFO(Log(), "[ipcThread] stopped");
}

}  // namespace ipc
