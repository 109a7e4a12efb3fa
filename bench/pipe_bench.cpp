// Requests through the agent's pipe server against an echo server with the same framing on
// the same socket kind, and the memory an idle connection costs.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/actions.hpp"
#include "ipc/channel.hpp"
#include "ipc/pipe_thread.hpp"
#include "ipc/server.hpp"
#include "platform/local_socket.hpp"
#include "report.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConnections = 64;
// One burst is 64 times 50, so 3,200 requests when none fails.
constexpr int kRequestsPerConnection = 50;
constexpr int kIdleConnections = 256;
constexpr std::string_view kRequest = R"({"action":"check_master_key"})";

// The server is given a name without a folder, so the variable has to be set before one is
// created. Path() in both server classes joins its name to this same folder.
std::filesystem::path PipeFolder() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/orbix-bench-XXXXXX";
    std::filesystem::path p = mkdtemp(tmpl);
    setenv("ORBIX_PIPE_DIR", p.c_str(), 1);
    return p;
  }();
  return dir;
}

// The agent's server with its real routes.
class AgentPipe {
 public:
  AgentPipe() {
    auto protocol = std::make_shared<ipc::Protocol>();
    protocol->routes = ipc::BuildRouter(ipc::DefaultHandlers());
    server_ = *ipc::Server::NewServer("bench-agent", protocol);
    // The thread holds its own shared pointer, so the server stays alive for as long as Handle is
    // being called.
    loop_ = std::jthread([s = server_] {
      while (s->Handle()) {
      }
    });
  }
  // The loop ignores the stop request of its jthread and ends when Handle returns false, so the
  // server is closed first. loop_ is declared after server_ and is therefore destroyed, and
  // joined, before it.
  ~AgentPipe() {
    (void)server_->Close(Clock::now() + std::chrono::seconds(10));
  }
  std::filesystem::path Path() const { return PipeFolder() / "bench-agent"; }

 private:
  std::shared_ptr<ipc::Server> server_;
  std::jthread loop_;
};

// Echoes every framed message back on a thread per connection, like the agent's workers.
class EchoPipe {
 public:
  EchoPipe() {
    listener_ = std::move(*platform::ListenLocal(Path()));
    acceptor_ = std::jthread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        std::lock_guard l(m_);
        // The plain pointer is taken before the move. It stays valid as the vector grows, because
        // the vector moves the owning pointers and not the connections themselves.
        auto* c = conn->get();
        conns_.push_back(std::move(*conn));
        workers_.emplace_back([c] {
          ipc::StringIpc framed(*c, ipc::kDelimiter);
          for (;;) {
            auto msg = framed.Read();
            // A read error, a read without a message and a failed write all end the worker, and
            // with it the service of that connection.
            if (!msg || !*msg || !framed.Write(**msg)) return;
          }
        });
      }
    });
  }
  ~EchoPipe() {
    (void)listener_->Close();
    // Once the acceptor has ended, no connection or worker can be added, so the shutdown below
    // reaches all of them.
    acceptor_.join();
    std::lock_guard l(m_);
    // A worker may be blocked in Read on a connection its client still holds open. Shutting the
    // connections down first lets the joins in workers_.clear() finish, and the connections are
    // freed only after their workers have ended.
    for (auto& c : conns_) c->Shutdown();
    workers_.clear();
  }
  std::filesystem::path Path() const { return PipeFolder() / "bench-echo"; }

 private:
  std::unique_ptr<platform::LocalListener> listener_;
  std::jthread acceptor_;
  std::mutex m_;
  std::vector<std::unique_ptr<platform::LocalConnection>> conns_;
  std::vector<std::jthread> workers_;
};

// kConnections clients, each sending its requests one after another; returns the wall time
// and adds each request's latency to latencies.
double Burst(const std::filesystem::path& path, std::vector<double>& latencies) {
  std::vector<std::unique_ptr<platform::LocalConnection>> conns;
  // All connections are opened before the clock starts, so the burst measures requests and not
  // dialling.
  for (int i = 0; i < kConnections; ++i) conns.push_back(std::move(*platform::DialLocal(path)));
  std::mutex m;
  std::atomic<bool> go{false};
  std::vector<std::jthread> clients;
  for (auto& conn : conns) {
    // The pointer is copied into the closure because conn names a different element on the next
    // turn of the loop. The other captures are references to locals, which is why the threads are
    // joined before Burst returns.
    clients.emplace_back([&, c = conn.get()] {
      ipc::StringIpc framed(*c, ipc::kDelimiter);
      std::vector<double> mine;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRequestsPerConnection; ++i) {
        auto t0 = Clock::now();
        // A client that cannot write or gets no reply stops early. Its unanswered requests add no
        // latency, so they do not count towards the request rate either.
        if (!framed.Write(kRequest)) break;
        auto reply = framed.Read();
        if (!reply || !*reply) break;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      // Latencies gather in a vector of the thread's own and are merged once at the end, so
      // clients do not contend for the lock between requests.
      std::lock_guard l(m);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  // The clock is read before the flag is raised, so no request can start ahead of it. Clearing the
  // vector joins every client, so the time runs until the slowest has finished.
  auto t0 = Clock::now();
  go = true;
  clients.clear();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& c : conns) (void)c->Close();
  return seconds;
}

// The vector is taken by value, so sorting leaves the caller's order alone. The index is rounded
// down: for 3,200 values, 0.99 times 3,199 is 3,167.01, which picks index 3,167. A single value is
// its own result.
double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(0.99 * static_cast<double>(v.size() - 1))];
}

template <typename ServerT>
void RunBurst(benchmark::State& state) {
  ServerT server;
  // Latencies pool over all bursts of a run, so the percentile is taken across them together and
  // not averaged per burst. The rate uses the same pool: 6,400 answers in 0.1 s of summed burst
  // time give 64,000 per second.
  std::vector<double> latencies;
  double total = 0;
  for (auto _ : state) {
    const double s = Burst(server.Path(), latencies);
    total += s;
    state.SetIterationTime(s);
  }
  const double requests = static_cast<double>(latencies.size());
  state.counters["rps"] = requests / total;
  state.counters["p99_us"] = P99(latencies);
}

void BM_AgentCheckMasterKey(benchmark::State& state) { RunBurst<AgentPipe>(state); }
void BM_EchoFloor(benchmark::State& state) { RunBurst<EchoPipe>(state); }
BENCHMARK(BM_AgentCheckMasterKey)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EchoFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Resident memory per connection that is open and idle.
template <typename ServerT>
void IdleMemory(benchmark::State& state) {
  ServerT server;
  double perConnection = 0;
  for (auto _ : state) {
    // Server and clients share this process, so the growth counts both ends of each connection.
    // The echo case carries the same client side, which makes the two comparable.
    const long before = bench::RssKiB();
    std::vector<std::unique_ptr<platform::LocalConnection>> conns;
    for (int i = 0; i < kIdleConnections; ++i) {
      conns.push_back(std::move(*platform::DialLocal(server.Path())));
      ipc::StringIpc framed(*conns.back(), ipc::kDelimiter);
      bench::Must(framed.Write(kRequest), "idle connection request");  // the worker has started once it answers
      bench::Must(framed.Read(), "idle connection answer");
    }
    // The reading is taken while all 256 connections are open and have been answered once. A
    // growth of 5,120 KiB comes to 20 KiB per connection.
    perConnection = static_cast<double>(bench::RssKiB() - before) / kIdleConnections;
    for (auto& c : conns) (void)c->Close();
  }
  state.counters["kib_per_conn"] = perConnection;
}
void BM_AgentIdleConnection(benchmark::State& state) { IdleMemory<AgentPipe>(state); }
void BM_EchoIdleConnection(benchmark::State& state) { IdleMemory<EchoPipe>(state); }
// A single pass is fixed because memory freed by a first one may stay resident, and a second would
// then show less growth.
BENCHMARK(BM_AgentIdleConnection)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoIdleConnection)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The first call sets the environment variable, so it is made here, before any case starts a
  // thread that might read the environment.
  PipeFolder();
  int rc = bench::Main(argc, argv, [](const bench::Results& r) {
    // These keys must match the registration exactly: changing the minimum time, the manual timing
    // or the iteration count of a case changes its name, and at() would throw.
    const auto& agent = r.at("BM_AgentCheckMasterKey/min_time:2.000/manual_time");
    const auto& echo = r.at("BM_EchoFloor/min_time:2.000/manual_time");
    const double mem = r.at("BM_AgentIdleConnection/iterations:1").Counter("kib_per_conn");
    const double echoMem = r.at("BM_EchoIdleConnection/iterations:1").Counter("kib_per_conn");
    // The direction of the ratio differs by row. For requests more is better, so 40,000 against
    // 64,000 gives 0.63 and meets 0.5; for latency and memory a lower ratio is better.
    return std::vector<bench::Row>{
        {"pipe requests/s, 64 connections (check_master_key)", fmt::format("{:.0f}/s", agent.Counter("rps")),
         fmt::format("{:.0f}/s echo", echo.Counter("rps")), agent.Counter("rps") / echo.Counter("rps"), "ratio >= 0.5",
         agent.Counter("rps") / echo.Counter("rps") >= 0.5},
        {"pipe p99 latency, 64 connections", fmt::format("{:.0f} us", agent.Counter("p99_us")),
         fmt::format("{:.0f} us echo", echo.Counter("p99_us")), agent.Counter("p99_us") / echo.Counter("p99_us"),
         "reported"},
        {"memory per idle pipe connection", fmt::format("{:.0f} KiB", mem), fmt::format("{:.0f} KiB echo", echoMem),
         echoMem > 0 ? mem / echoMem : 0, "reported"},
    };
  });
  // The servers live inside their cases, so they are gone by now and nothing is listening in the
  // folder when it is removed.
  std::filesystem::remove_all(PipeFolder());
  return rc;
}
