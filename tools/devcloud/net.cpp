// The network side of the development cloud on Beast. Everything runs on one I/O thread, so
// a session's queue and stream are only touched there; other threads reach a session through
// posted work.
#include "devcloud/net.hpp"

#include <chrono>
#include <csignal>
#include <deque>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>

#include "core/format.hpp"
#include "devcloud/auth.hpp"
#include "devcloud/log.hpp"

namespace devcloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kEndpoint = "/ws/v1/websocket";
// Applies to the TLS and WebSocket handshakes and to reading requests, so a silent client cannot
// hold a connection open before it has signed in.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// 1,048,576 bytes.
constexpr std::size_t kAdminBodyLimit = 1 << 20;

// Coroutines started without anyone waiting for them log what escapes them.
void LogEscaped(std::exception_ptr e) {
  // co_spawn calls this on normal completion too, with a null pointer.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LOG_ERROR(Log(), "Connection handler failed: {}", ex.what());
  }
}

// Gives "?" when the peer has already gone. Call it before the socket is moved into a stream.
std::string Remote(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

using TlsStream = ssl::stream<beast::tcp_stream>;
using WsStream = ws::stream<TlsStream>;

// One accepted device connection.
class WsSession final : public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  // The timer is set to a point that never comes: it serves as a wake-up signal for the writer,
  // not as a clock.
  WsSession(TlsStream&& stream, asio::any_io_executor exec)
      : ws_(std::move(stream)), exec_(exec), wake_(exec, std::chrono::steady_clock::time_point::max()) {}

  void Send(std::string frame) override { post({std::move(frame), false}); }
  void SendHalfThenClose(std::string frame) override { post({std::move(frame), true}); }

  // May be called from another thread. The posted work holds a shared pointer, so the session
  // lives until it has run; for that the session must be owned by a shared_ptr.
  void Close() override {
    asio::post(exec_, [self = shared_from_this()] { self->closeSocket(); });
  }

  // Takes a request that has been read and checked, completes the WebSocket handshake and reads
  // frames until the connection ends. The cloud knows the session exactly from Attach to Detach,
  // so a failed handshake needs no clean-up there.
  asio::awaitable<void> Run(http::request<http::string_body> req, Cloud& cloud, DeviceRecord device) {
    beast::error_code ec;
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    // The TCP stream still carries the deadline set for the sign-in. It has to be lifted, or it
    // would cut the connection after 30 seconds; the WebSocket layer does its own timing from here
    // on.
    beast::get_lowest_layer(ws_).expires_never();
    // Only the handshake is limited. There is no idle limit and no keep-alive ping, so a quiet
    // device stays connected.
    ws_.set_option(ws::stream_base::timeout{kRequestTimeout, ws::stream_base::none(), false});
    co_await ws_.async_accept(req, on);
    if (ec) {
      LOG_WARN(Log(), "WebSocket handshake with device {} failed: {}", device.uuid, ec.message());
      co_return;
    }
    // Frames the cloud sends from within Attach are not lost although no writer runs yet: they
    // wait in the queue, which the writer checks before it sleeps.
    uint64_t id = cloud.Attach(device, shared_from_this());
    // The writer runs beside the read loop and holds its own reference, so the session outlives
    // whichever of the two ends first.
    asio::co_spawn(exec_, writer(shared_from_this()), LogEscaped);
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await ws_.async_read(buffer, on);
      if (ec) break;
      if (!ws_.got_text()) {
        LOG_WARN(Log(), "Device {}: binary message ignored", device.uuid);
        continue;
      }
      cloud.OnFrame(id, beast::buffers_to_string(buffer.data()));
    }
    LOG_INFO(Log(), "Device {}: connection ended: {}", device.uuid, ec.message());
    // Detaching comes first so that the cloud lets go of the session before its socket closes.
    // Closing then wakes the writer, which sees the flag, ends and drops its reference.
    cloud.Detach(id);
    closeSocket();
  }

 private:
  // The one place that writes frames after the handshake. Beast allows a single write at a time on
  // a stream, so senders queue their frames and this loop sends them in order.
  static asio::awaitable<void> writer(std::shared_ptr<WsSession> self) {
    beast::error_code ec;
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    while (!self->closed_) {
      if (self->queue_.empty()) {
        // Sleeps until post or closeSocket cancels the timer. The wait then ends with an error
        // code that is ignored on purpose, and the loop looks at the flag and the queue again. No
        // wake-up is missed, since nothing else runs on this thread between the empty check and
        // the wait.
        self->wake_.expires_at(std::chrono::steady_clock::time_point::max());
        co_await self->wake_.async_wait(on);
        continue;
      }
      // Moved out before writing: the buffer must stay valid until the write completes, and
      // closeSocket may clear the queue meanwhile.
      Outgoing out = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->ws_.text(true);
      if (out.cut) {
        // The false marks the message as unfinished, so the device is left waiting for a rest that
        // never comes. A frame of 101 bytes is cut to 50.
        co_await self->ws_.async_write_some(false, asio::buffer(out.frame.data(), out.frame.size() / 2), on);
        self->closeSocket();
        break;
      }
      co_await self->ws_.async_write(asio::buffer(out.frame), on);
      if (ec) {
        // Closing also makes the pending read in Run fail, and that is where the session is
        // detached.
        self->closeSocket();
        break;
      }
    }
  }

  struct Outgoing {
    std::string frame;
    bool cut = false;  // write half of it as an unfinished message, then close
  };

  // Carries a frame over to the I/O thread. Frames that arrive after the close are dropped without
  // notice to the sender. The cancel has no effect while the writer is busy, as it finds the frame
  // on its next round.
  void post(Outgoing out) {
    asio::post(exec_, [self = shared_from_this(), out = std::move(out)]() mutable {
      if (self->closed_) return;
      self->queue_.push_back(std::move(out));
      self->wake_.cancel();
    });
  }

  // Runs on the I/O thread only and may be called repeatedly; the flag lets the first call do the
  // work. It shuts the TCP socket without a WebSocket or TLS goodbye, so the device sees the
  // connection drop. Errors are ignored because the peer may be gone already.
  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    wake_.cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  WsStream ws_;
  asio::any_io_executor exec_;
  asio::steady_timer wake_;
  std::deque<Outgoing> queue_;
  // Set once and never cleared.
  bool closed_ = false;
};

// Answers with a short text and announces the end of the connection; the caller must return
// afterwards so that the stream is closed. It works on TLS and plain streams alike. A failed write
// is ignored, as there is nobody left to tell.
template <typename Stream>
asio::awaitable<void> Refuse(Stream& stream, const http::request<http::string_body>& req, http::status status,
                             std::string_view text) {
  beast::error_code ec;
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

struct Server::Impl {
  Impl(Cloud& c, AdminApi& a, DeviceStore& d, StateLayout l)
      : cloud(c), api(a), devices(d), layout(std::move(l)) {}

  // Declared before the acceptors because they are built on it and must be destroyed before it.
  // The 1 tells Asio that a single thread will run it.
  asio::io_context ioc{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor wss{ioc};
  tcp::acceptor admin{ioc};
  tcp::acceptor files{ioc};
  Cloud& cloud;
  AdminApi& api;
  DeviceStore& devices;
  StateLayout layout;

  // Opens a socket on the loopback address only and returns the port really bound, which differs
  // from the argument when that is 0. Each step is skipped once one has failed, so the message
  // names the first error.
  core::Result<int> listen(tcp::acceptor& a, int port, std::string_view what) {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
    // Lets a restarted cloud take the same port while old connections are still winding down.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Fail(core::Errorf("listen for {} on 127.0.0.1:{}: {}", what, port, ec.message()));
    return static_cast<int>(a.local_endpoint().port());
  }

  // Starts one coroutine per connection and goes straight back to accepting, so a slow client does
  // not hold up the next. The handler is a member function of Impl, chosen per port in Run.
  template <typename Handler>
  asio::awaitable<void> acceptLoop(tcp::acceptor& a, Handler handler) {
    for (;;) {
      auto [ec, sock] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // A closed acceptor means the server is stopping; other errors concern one connection and
        // the loop goes on.
        if (!a.is_open()) co_return;
        LOG_WARN(Log(), "accept: {}", ec.message());
        continue;
      }
      asio::co_spawn(ioc, (this->*handler)(std::move(sock)), LogEscaped);
    }
  }

  // Takes a device from TCP to a running session: TLS, the HTTP request, the endpoint, the
  // upgrade, the sign-in. Nothing reaches the cloud before CheckHandshake has accepted the device.
  asio::awaitable<void> serveWss(tcp::socket sock) {
    beast::error_code ec;
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    std::string remote = Remote(sock);
    TlsStream stream(std::move(sock), tls);
    // Set once, so the TLS handshake and the request share the same 30 seconds.
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    co_await stream.async_handshake(ssl::stream_base::server, on);
    if (ec) {
      LOG_WARN(Log(), "TLS handshake with {} failed: {}", remote, ec.message());
      co_return;
    }
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    co_await http::async_read(stream, buffer, parser, on);
    if (ec) {
      LOG_WARN(Log(), "Request from {} unreadable: {}", remote, ec.message());
      co_return;
    }
    http::request<http::string_body> req = parser.release();
    std::string target(req.target());
    // The query is left out of the comparison, so /ws/v1/websocket?a=1 matches. Without a question
    // mark the whole target is compared.
    if (target.substr(0, target.find('?')) != kEndpoint) {
      LOG_WARN(Log(), "Refused {} {} from {}: no such endpoint", std::string(req.method_string()), target, remote);
      co_await Refuse(stream, req, http::status::not_found, "not found");
      co_return;
    }
    if (!ws::is_upgrade(req)) {
      co_await Refuse(stream, req, http::status::bad_request, "websocket upgrade required");
      co_return;
    }
    // A copy without Beast types for the sign-in check. The target keeps its query, and a header
    // sent twice yields two entries.
    HandshakeRequest hr;
    hr.method = std::string(req.method_string());
    hr.target = target;
    hr.host = std::string(req[http::field::host]);
    for (const auto& f : req) hr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    hr.body = req.body();
    auto device = CheckHandshake(hr, devices);
    if (!device) {
      // The reason goes to the log only; the client learns no more than "unauthorized".
      LOG_WARN(Log(), "Refused connection from {}: {}", remote, device.error());
      co_await Refuse(stream, req, http::status::unauthorized, "unauthorized");
      co_return;
    }
    LOG_INFO(Log(), "Device {} of tenant {} signed in from {}", device->uuid, core::Quoted{device->tenant}, remote);
    auto session = std::make_shared<WsSession>(std::move(stream), ioc.get_executor());
    co_await session->Run(std::move(req), cloud, std::move(*device));
  }

  // Serves several requests on one connection, each with a fresh 30 seconds. Handle runs right
  // here on the I/O thread, so device traffic waits while it works.
  asio::awaitable<void> serveAdmin(tcp::socket sock) {
    beast::error_code ec;
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    beast::tcp_stream stream(std::move(sock));
    // Kept across requests because a read may already take in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      stream.expires_after(kRequestTimeout);
      http::request_parser<http::string_body> parser;
      parser.body_limit(kAdminBodyLimit);
      co_await http::async_read(stream, buffer, parser, on);
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      AdminResponse r = api.Handle(req.method_string(), req.target(), req[http::field::authorization], req.body());
      // The body may hold a password.
      OPENSSL_cleanse(req.body().data(), req.body().size());
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(r.body);
      res.prepare_payload();
      co_await http::async_write(stream, res, on);
      if (ec || !res.keep_alive()) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Serves one file per connection from the packages folder. A request that carries a body fails
  // in the parser and is dropped without an answer.
  asio::awaitable<void> serveFiles(tcp::socket sock) {
    beast::error_code ec;
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    stream.expires_after(kRequestTimeout);
    http::request_parser<http::empty_body> parser;
    co_await http::async_read(stream, buffer, parser, on);
    if (ec) co_return;
    auto req = parser.release();
    std::string target(req.target());
    // A view into target, which must outlive it. /packages/a.bin?x=1 and /a.bin both come down to
    // a.bin.
    std::string_view name = std::string_view(target).substr(0, target.find('?'));
    if (name.starts_with("/packages/")) name.remove_prefix(std::string_view("/packages/").size());
    else if (name.starts_with("/")) name.remove_prefix(1);
    http::status status = http::status::ok;
    http::file_body::value_type file;
    // The name is checked before it is joined to the folder, as it comes from the client. A
    // rejected name and a file that cannot be opened both give 404, so the answer does not tell
    // them apart.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      status = http::status::method_not_allowed;
    } else if (!IsSafeName(name)) {
      status = http::status::not_found;
    } else {
      file.open((layout.Packages() / std::string(name)).c_str(), beast::file_mode::scan, ec);
      if (ec) status = http::status::not_found;
    }
    LOG_INFO(Log(), "files: {} {} -> {}", std::string(req.method_string()), target, static_cast<int>(status));
    if (status != http::status::ok) {
      http::request<http::string_body> asText{req.method(), req.target(), req.version()};
      co_await Refuse(stream, asText, status, http::obsolete_reason(status));
      co_return;
    }
    // A large package may take longer than the request deadline allows.
    stream.expires_never();
    http::response<http::file_body> res{status, req.version()};
    res.set(http::field::content_type, "application/octet-stream");
    res.keep_alive(false);
    res.body() = std::move(file);
    res.prepare_payload();
    // HEAD gets the same headers, with the file's size as the length, but no content.
    if (req.method() == http::verb::head) {
      http::response_serializer<http::file_body> sr{res};
      co_await http::async_write_header(stream, sr, on);
    } else {
      co_await http::async_write(stream, res, on);
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
};

Server::Server(Cloud& cloud, AdminApi& api, DeviceStore& devices, StateLayout layout)
    : impl_(std::make_unique<Impl>(cloud, api, devices, std::move(layout))) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
Server::~Server() = default;

// Loads the certificate and key, then opens the three ports; it must succeed before Run. If a
// later port fails, those already open stay so until the Server is destroyed.
core::Result<Ports> Server::Bind(int port, int adminPort, int filesPort) {
  Impl& m = *impl_;
  beast::error_code ec;
  // Leaves TLS 1.2 and newer.
  m.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                    ec);
  if (!ec) m.tls.use_certificate_chain_file(m.layout.ServerCert().string(), ec);
  if (!ec) m.tls.use_private_key_file(m.layout.ServerKey().string(), ssl::context::pem, ec);
  if (ec) return core::Fail(core::Errorf("TLS setup from '{}': {}", m.layout.Root().string(), ec.message()));
  Ports p;
  auto a = m.listen(m.wss, port, "the cloud");
  if (!a) return core::Fail(a.error());
  auto b = m.listen(m.admin, adminPort, "the admin interface");
  if (!b) return core::Fail(b.error());
  auto c = m.listen(m.files, filesPort, "the package files");
  if (!c) return core::Fail(c.error());
  return Ports{*a, *b, *c};
}

// Blocks the calling thread, which becomes the I/O thread, until SIGINT or SIGTERM arrives or an
// exception escapes a handler.
core::Status Server::Run() {
  Impl& m = *impl_;
  asio::signal_set signals(m.ioc, SIGINT, SIGTERM);
  signals.async_wait([&m](beast::error_code ec, int sig) {
    if (ec) return;
    LOG_INFO(Log(), "Signal {}: stopping", sig);
    beast::error_code ignored;
    m.wss.close(ignored);
    m.admin.close(ignored);
    m.files.close(ignored);
    m.cloud.Disconnect(std::nullopt);
    // Needed because open connections still have pending work, which would keep run() from
    // returning.
    m.ioc.stop();
  });
  asio::co_spawn(m.ioc, m.acceptLoop(m.wss, &Impl::serveWss), LogEscaped);
  asio::co_spawn(m.ioc, m.acceptLoop(m.admin, &Impl::serveAdmin), LogEscaped);
  asio::co_spawn(m.ioc, m.acceptLoop(m.files, &Impl::serveFiles), LogEscaped);
  try {
    m.ioc.run();
  } catch (const std::exception& e) {
    // The same release of sessions as on the normal path, since this return skips it.
    m.cloud.DetachAll();
    return core::Fail(core::Errorf("server: {}", e.what()));
  }
  // Sessions still known to the cloud belong to this I/O context: let go of them first.
  m.cloud.DetachAll();
  return core::Ok();
}

// The client side, used by the admin command: one blocking request on a context of its own.
// Failures to connect, send or read become an error, whereas a refusal by the cloud is a normal
// answer whose status the caller must check.
core::Result<HttpAnswer> AdminRequest(int port, std::string_view token, std::string_view method,
                                      std::string_view target, std::string_view body) {
  try {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
    // The 11 stands for HTTP/1.1, which also requires the Host header set next.
    http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(http::field::authorization, fmt::format("Bearer {}", token));
    req.set(http::field::content_type, "application/json");
    req.keep_alive(false);
    req.body() = std::string(body);
    req.prepare_payload();
    http::write(sock, req);
    // Wiped as soon as it is sent, because the body may hold a password.
    OPENSSL_cleanse(req.body().data(), req.body().size());
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(sock, buffer, res);
    return HttpAnswer{static_cast<int>(res.result_int()), std::move(res.body())};
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("admin request to 127.0.0.1:{}: {}", port, e.what()));
  }
}

}  // namespace devcloud
