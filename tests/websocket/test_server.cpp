// The only Beast source of the tests: the WebSocket test server, the CONNECT proxy and the
// canned-response file server.
#include "websocket/test_server.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "signature/base64.hpp"
#include "signature/request.hpp"
#include "signature/sign_string.hpp"

namespace websocket_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// An io_context on its own thread with a listening socket on 127.0.0.1.
struct Loop {
  // The acceptor is built from ioc, so ioc stays declared first; members are destroyed in reverse
  // order, which also takes the acceptor away before its context.
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The constructor opens, binds and listens at once, so
  // the port is known and clients can connect before the thread runs.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  void Start() {
    // run() returns as soon as the context has no work, so the owner must spawn its accept
    // coroutine before calling Start. With a single thread running the context, a server's
    // coroutines never run at the same time as one another.
    thread = std::thread([this] { ioc.run(); });
  }
  // Pending sessions are destroyed with the io_context.
  void Stop() {
    // stop() makes run() return without waiting for suspended sessions. The join then guarantees
    // that no coroutine is still running when the owner's members are destroyed.
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
  unsigned short Port() const { return acceptor.local_endpoint().port(); }
};

}  // namespace

// Sessions run on the loop's thread while tests call the public methods from their own. tls is
// declared before loop, so suspended sessions, whose streams were built from it, are destroyed
// before it.
struct TestServer::Impl {
  ServerConfig config;
  ssl::context tls{ssl::context::tls_server};
  Loop loop;
  // Guards handshakes and pongs, which the loop's thread writes and the tests read.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<SeenHandshake> handshakes;
  int pongs = 0;

  explicit Impl(ServerConfig c) : config(std::move(c)) {
    // The certificate and key are loaded before the thread starts, so unusable PEM throws out of
    // the constructor with no thread left to join.
    tls.use_certificate_chain(asio::buffer(config.cert.certPem));
    tls.use_private_key(asio::buffer(config.cert.keyPem), ssl::context::pem);
    // This queues the accept loop; it begins when Start runs the context.
    asio::co_spawn(loop.ioc, Accept(), asio::detached);
    loop.Start();
  }
  ~Impl() { loop.Stop(); }

  // Hands each connection to its own coroutine, so a slow or silent client does not hold up the
  // next one. A failed accept ends the loop.
  asio::awaitable<void> Accept() {
    for (;;) {
      beast::error_code ec;
      // redirect_error puts a failure in ec instead of throwing it out of the co_await.
      tcp::socket sock = co_await loop.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(loop.ioc, config.silent ? Silent(std::move(sock)) : Session(std::move(sock)), asio::detached);
    }
  }

  // The TCP connection succeeds but the client's TLS handshake gets no answer. Bytes are read and
  // dropped until the client closes, which sets ec and ends the coroutine.
  static asio::awaitable<void> Silent(tcp::socket sock) {
    char byte;
    beast::error_code ec;
    while (!ec) co_await sock.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  }

  // Collects what a test may want to check. A missing header gives an empty string, undecodable
  // Base64 leaves userInfoJson empty, and signatureValid stays false unless the request, its sign
  // string and the verification all succeed.
  SeenHandshake Inspect(const http::request<http::string_body>& req) {
    SeenHandshake seen;
    seen.target = std::string(req.target());
    seen.host = std::string(req[http::field::host]);
    seen.signature = std::string(req["X-Orbix-Signature"]);
    seen.userInfo = std::string(req["X-Orbix-User-Info"]);
    if (auto raw = signature::Base64Decode(seen.userInfo)) seen.userInfoJson.assign(raw->begin(), raw->end());
    // The cloud rebuilds the sign string from the request it received.
    if (auto signed_ = signature::NewRequest(std::string(req.method_string()), seen.target)) {
      if (auto text = signature::GetSignString(*signed_)) {
        seen.signatureValid = VerifySignature(config.devicePublicPem, *text, seen.signature);
      }
    }
    return seen;
  }

  asio::awaitable<void> Session(tcp::socket sock) {
    beast::error_code ec;
    // The token refers to ec, so each awaited call overwrites the previous result; a check has to
    // come before the next await or the error is lost.
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    // Three layers: WebSocket over TLS over TCP. next_layer() is the TLS stream, used directly for
    // the TLS handshake and the HTTP request before the WebSocket layer takes over.
    ws::stream<ssl::stream<tcp::socket>> stream(std::move(sock), tls);
    co_await stream.next_layer().async_handshake(ssl::stream_base::server, on);
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The upgrade request is read here rather than inside async_accept, so its headers can be
    // inspected and a plain HTTP refusal is still possible. The parsed request is passed to
    // async_accept later.
    co_await http::async_read(stream.next_layer(), buffer, req, on);
    if (ec) co_return;
    SeenHandshake seen = Inspect(req);
    {
      // Recorded before the verdict and before any answer, so refused handshakes are listed too
      // and a client that has its answer finds its entry. The block releases the lock before the
      // next co_await, where the coroutine may suspend.
      std::lock_guard g(m);
      handshakes.push_back(seen);
    }
    // A correctly signed request that is not a WebSocket upgrade also gets the 401.
    if (!seen.signatureValid || !ws::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.body() = "signature check failed";
      // Sets Content-Length from the body, so the client knows where the response ends.
      res.prepare_payload();
      co_await http::async_write(stream.next_layer(), res, on);
      co_return;
    }
    // Beast calls this from inside a read, so the pong is counted while the echo loop below is
    // reading. With stopReading no read follows and WaitForPong runs into its limit.
    stream.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind != ws::frame_type::pong) return;
      std::lock_guard g(m);
      ++pongs;
      cv.notify_all();
    });
    co_await stream.async_accept(req, on);
    if (ec) co_return;
    co_await stream.async_ping({}, on);
    // The text flag stays set for later messages, which is why the echo loop sets it again before
    // each write.
    stream.text(true);
    co_await stream.async_write(asio::buffer(std::string_view(kGreeting)), on);
    if (config.stopReading) {
      // A timer at the greatest time point does not expire. It keeps this coroutine, and so the
      // open socket, alive without a read: the client's messages and close frames go unanswered
      // until the server is destroyed.
      asio::steady_timer never(loop.ioc, asio::steady_timer::time_point::max());
      co_await never.async_wait(on);
      co_return;
    }
    while (!ec) {
      // A new buffer per message, because async_read appends; a reused one would echo the earlier
      // messages again.
      beast::flat_buffer message;
      co_await stream.async_read(message, on);
      // A close from the client arrives here as an error as well, so a normal end and a broken
      // connection both leave the loop.
      if (ec) break;
      if (beast::buffers_to_string(message.data()) == kCloseRequest) {
        // Sends the close frame and waits for the client's own before the socket goes.
        co_await stream.async_close(ws::close_code::normal, on);
        break;
      }
      // got_text() describes the message just read, so a binary message goes back as binary.
      stream.text(stream.got_text());
      co_await stream.async_write(message.data(), on);
    }
  }
};

TestServer::TestServer(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TestServer::~TestServer() = default;
unsigned short TestServer::Port() const { return impl_->loop.Port(); }
// Returns a copy taken under the lock, so the caller can walk it while new handshakes arrive.
std::vector<SeenHandshake> TestServer::Handshakes() const {
  std::lock_guard g(impl_->m);
  return impl_->handshakes;
}
bool TestServer::WaitForPong(std::chrono::seconds limit) const {
  std::unique_lock g(impl_->m);
  // The count is tested before waiting, so a pong that came earlier returns true at once. pongs is
  // not reset: one pong from any client satisfies later calls too. False means the limit passed.
  return impl_->cv.wait_for(g, limit, [&] { return impl_->pongs > 0; });
}

// Same pattern as the WebSocket server: one loop thread runs the coroutines, and m guards the
// request list that tests read.
struct ConnectProxy::Impl {
  bool refuse;
  Loop loop;
  mutable std::mutex m;
  std::vector<Seen> requests;

  explicit Impl(bool r) : refuse(r) {
    asio::co_spawn(loop.ioc, Accept(), asio::detached);
    loop.Start();
  }
  ~Impl() { loop.Stop(); }

  asio::awaitable<void> Accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await loop.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The socket is shared because both directions of the tunnel use it and either may finish
      // last.
      asio::co_spawn(loop.ioc, Session(std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
    }
  }

  // Copies one direction of a tunnel. A chunk is written out in full before the next read, so a
  // slow receiver slows the sender instead of filling memory.
  static asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    beast::error_code ec;
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    std::array<char, 16384> chunk;
    for (;;) {
      size_t n = co_await from->async_read_some(asio::buffer(chunk), on);
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(chunk.data(), n), on);
      if (ec) break;
    }
    // Closing both sockets makes the pending read of the opposite Pipe fail, so that one ends as
    // well. The second close of the same socket is harmless, and the ec overload does not throw.
    from->close(ec);
    to->close(ec);
  }

  asio::awaitable<void> Session(std::shared_ptr<tcp::socket> client) {
    beast::error_code ec;
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    co_await http::async_read(*client, buffer, parser, on);
    if (ec) co_return;
    const auto& req = parser.get();
    std::string target(req.target());
    {
      // Recorded before the decision, so refused requests appear in the list.
      std::lock_guard g(m);
      requests.push_back({target, std::string(req[http::field::proxy_authorization])});
    }
    // The last colon separates the port: for "example.test:443" it is at index 12 and substr(13)
    // gives "443". The host part is recorded but plays no part in the connection.
    auto colon = target.rfind(':');
    if (refuse || req.method() != http::verb::connect || colon == std::string::npos) {
      co_await asio::async_write(
          *client, asio::buffer(std::string_view("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), on);
      co_return;
    }
    // Every name resolves to the loopback address here, as a proxy's own resolver would.
    auto upstream = std::make_shared<tcp::socket>(loop.ioc);
    auto port = static_cast<unsigned short>(std::stoi(target.substr(colon + 1)));
    // The upstream connection is made before the client gets its answer, so a closed port becomes
    // a 502 instead of a tunnel that breaks at once.
    co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), on);
    if (ec) {
      co_await asio::async_write(*client, asio::buffer(std::string_view("HTTP/1.1 502 Bad Gateway\r\n\r\n")), on);
      co_return;
    }
    // Has to be complete before either Pipe starts, or upstream bytes could reach the client ahead
    // of the response header.
    co_await asio::async_write(*client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                               on);
    if (ec) co_return;
    // One direction runs as its own coroutine and the other inside this one; the shared pointers
    // keep both sockets open until both are done.
    asio::co_spawn(loop.ioc, Pipe(upstream, client), asio::detached);
    co_await Pipe(client, upstream);
  }
};

ConnectProxy::ConnectProxy(bool refuse) : impl_(std::make_unique<Impl>(refuse)) {}
ConnectProxy::~ConnectProxy() = default;
unsigned short ConnectProxy::Port() const { return impl_->loop.Port(); }
std::vector<ConnectProxy::Seen> ConnectProxy::Requests() const {
  std::lock_guard g(impl_->m);
  return impl_->requests;
}

// An engaged tls means HTTPS; it selects the coroutine in Accept and the scheme in Url.
struct FileServer::Impl {
  std::optional<ssl::context> tls;
  Loop loop;
  mutable std::mutex m;
  // Guarded by m like requests, since a test may call Set while connections are being served.
  std::map<std::string, CannedResponse> responses;
  std::vector<std::string> requests;

  explicit Impl(std::optional<KeyCert> cert) {
    if (cert) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(cert->certPem));
      tls->use_private_key(asio::buffer(cert->keyPem), ssl::context::pem);
    }
    asio::co_spawn(loop.ioc, Accept(), asio::detached);
    loop.Start();
  }
  ~Impl() { loop.Stop(); }

  asio::awaitable<void> Accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await loop.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(loop.ioc, Secure(std::move(sock)), asio::detached);
      } else {
        asio::co_spawn(loop.ioc, Serve(std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
      }
    }
  }

  // Runs the TLS handshake and then the same Serve as plain connections. When the handshake fails,
  // the connection is dropped and no request is recorded.
  asio::awaitable<void> Secure(tcp::socket sock) {
    beast::error_code ec;
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), *tls);
    co_await stream->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await Serve(stream);
  }

  template <typename Stream>
  asio::awaitable<void> Serve(std::shared_ptr<Stream> stream) {
    beast::error_code ec;
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    co_await http::async_read(*stream, buffer, req, on);
    if (ec) co_return;
    // The target is matched exactly, query included: "/a?x=1" does not find a response set for
    // "/a".
    const std::string path(req.target());
    // The 404 stands unless the path is found. The response is copied under the lock, so a later
    // Set cannot change it while it is being sent.
    CannedResponse r{404, "<html><body>404 page not found</body></html>"};
    {
      std::lock_guard g(m);
      requests.push_back(path);
      if (auto it = responses.find(path); it != responses.end()) r = it->second;
    }
    // With a body of 100 bytes and missing 50 the header announces 150; after 100 the connection
    // closes and the client sees a truncated transfer. The string is a named local so that it
    // outlives the asynchronous write.
    const std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Canned\r\nContent-Length: " +
                            std::to_string(r.body.size() + r.missing) + "\r\nConnection: close\r\n\r\n" + r.body;
    co_await asio::async_write(*stream, asio::buffer(out), on);
    // Returning drops the last reference to the stream, which closes the socket. With stall set,
    // the reads below hold it open until the client closes.
    if (ec || !r.stall) co_return;
    char byte;
    while (!ec) co_await stream->async_read_some(asio::buffer(&byte, 1), on);
  }
};

FileServer::FileServer(std::optional<KeyCert> tls) : impl_(std::make_unique<Impl>(std::move(tls))) {}
FileServer::~FileServer() = default;
// Replaces an earlier response for the same path; requests already being answered keep their copy.
void FileServer::Set(const std::string& path, CannedResponse response) {
  std::lock_guard g(impl_->m);
  impl_->responses[path] = std::move(response);
}
std::string FileServer::Url(const std::string& path) const {
  // The path is appended as it is, so it has to begin with a slash.
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->loop.Port()) + path;
}
std::vector<std::string> FileServer::Requests() const {
  std::lock_guard g(impl_->m);
  return impl_->requests;
}

}  // namespace websocket_test
