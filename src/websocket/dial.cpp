// The cloud connection on Beast: TLS over TCP, optionally tunnelled through an HTTP proxy with
// CONNECT, then the WebSocket opening handshake with the device's signed headers. All stream
// work runs on one I/O thread per connection, so the TLS state is never touched by two threads.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/format.hpp"
#include "platform/trust_store.hpp"
#include "signature/client_info.hpp"
#include "signature/request.hpp"
#include "signature/rsa_sign.hpp"
#include "websocket/connection.hpp"
#include "websocket/log.hpp"
#include "websocket/proxy.hpp"

namespace websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Target {
  std::string host;        // name or address, without brackets
  std::string port;        // "443" unless the domain names one
  std::string hostHeader;  // host[:port] as written in the address
  std::string path;
};

// Splits the URL's host into what the later steps need. With "[::1]:8443" the host becomes "::1"
// for the lookup and certificate check and the port "8443", while hostHeader keeps the original
// text. A host without a port keeps the default "443".
Target TargetOf(const signature::Url& url) {
  Target t{url.Host, "443", url.Host, url.RequestURI()};
  const std::string& h = url.Host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    t.host = h.substr(1, close - 1);
    // In "[::1]:8443" close is 4, h[5] is the colon and the port starts at index 6. The size check
    // keeps "[::1]" alone from being read past its end.
    if (close + 1 < h.size() && h[close + 1] == ':') t.port = h.substr(close + 2);
  } else if (auto colon = h.rfind(':'); colon != std::string::npos) {
    t.host = h.substr(0, colon);
    t.port = h.substr(colon + 1);
  }
  return t;
}

// Uses the overload that reports through an error code, so an ordinary host name gives false
// instead of throwing. The TLS step relies on this to choose between an address check and a name
// check.
bool IsAddress(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class BeastConnection final : public ConnectionInterface {
 public:
  // The work guard keeps run() from returning while nothing is queued yet. The thread starts in
  // the constructor body, when all members exist, including those declared after thread_.
  BeastConnection() : tls_(ssl::context::tls_client), work_(asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this] {
      ioc_.run();
      // Lets the destructor wait with a time limit, which join() alone cannot do.
      ioDone_.set_value();
    });
  }

  ~BeastConnection() override {
    // Close must come before the guard is dropped: it waits for a posted task, and without the
    // guard run() might already have returned and left that task unexecuted.
    Close();
    work_.reset();
    // Once the socket is closed every pending operation finishes at once.
    if (ioDoneFuture_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ioc_.stop();
    thread_.join();
  }

  core::Status Dial(const Target& target, const std::optional<Proxy>& proxy, std::string signatureValue,
                    std::string clientInfo, std::chrono::nanoseconds limit) {
    try {
      // The stream's TLS state copies these settings when it is made, so they come first.
      // OpenSSL's own places (SSL_CERT_FILE and SSL_CERT_DIR among them), and the system's
      // own store where OpenSSL does not read it.
      tls_.set_default_verify_paths();
      addSystemRoots();
      tls_.set_verify_mode(ssl::verify_peer);
      stream_.emplace(ioc_, tls_);
      stream_->next_layer().set_verify_mode(ssl::verify_peer);
      auto done = asio::co_spawn(ioc_, dial(target, proxy, std::move(signatureValue), std::move(clientInfo), limit),
                                 asio::use_future);
      return done.get();
    } catch (const std::exception& e) {
      return core::Fail(core::Errorf("dial {}: {}", target.hostHeader, e.what()));
    }
  }

  void addSystemRoots() {
    auto roots = platform::SystemRootCertificates();
    if (!roots) {
      LOG_WARN(Log(), "the system's trusted certificate authorities cannot be read ({})", roots.error());
      return;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(tls_.native_handle());
    for (const std::string& der : *roots) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;
      // One already there (from a file as well) is refused, harmlessly.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();
  }

  // The lambdas capture the local promise by reference, which holds only because this method stays
  // blocked until the handler has set it. The mutex is kept for the whole read, so a second reader
  // waits for the first message to arrive.
  core::Result<Frame> ReadMessage() override {
    std::lock_guard serial(readMutex_);
    std::promise<core::Result<Frame>> result;
    asio::post(ioc_, [this, &result] {
      // async_read appends to the buffer, so part of a message left by a failed read would
      // otherwise end up in front of the next one.
      readBuffer_.clear();
      stream_->async_read(readBuffer_, [this, &result](beast::error_code ec, std::size_t) {
        if (ec) {
          result.set_value(core::Fail(failure("websocket read", ec)));
          return;
        }
        // got_text() describes the most recent message, so it has to be asked here, before another
        // read starts.
        Frame frame{stream_->got_text() ? kTextMessage : kBinaryMessage, beast::buffers_to_string(readBuffer_.data())};
        readBuffer_.clear();
        result.set_value(std::move(frame));
      });
    });
    return result.get_future().get();
  }

  core::Status WriteMessage(int messageType, std::string_view data) override {
    if (messageType != kTextMessage && messageType != kBinaryMessage) {
      return core::Fail(core::Errorf("websocket write: unsupported message type {}", messageType));
    }
    // The view is not copied: the caller's bytes must stay valid until the write ends, and the
    // blocking wait below ensures that.
    std::lock_guard serial(writeMutex_);
    std::promise<core::Status> result;
    asio::post(ioc_, [this, &result, messageType, data] {
      // The text or binary choice is a setting of the stream, not of a single write. Setting it
      // here under the write lock keeps another writer from changing it in between.
      stream_->binary(messageType == kBinaryMessage);
      stream_->async_write(asio::buffer(data.data(), data.size()), [this, &result](beast::error_code ec, std::size_t) {
        if (ec) {
          result.set_value(core::Fail(failure("websocket write", ec)));
        } else {
          result.set_value(core::Ok());
        }
      });
    });
    return result.get_future().get();
  }

  // Drops the connection without a closing handshake, which fails every pending read and write.
  core::Status Close() override {
    // Set before the socket goes down, so the handlers that fail as a result already see it and
    // report kConnectionClosed. It is atomic because callers write it and the I/O thread reads it.
    closing_ = true;
    std::promise<void> done;
    asio::post(ioc_, [this, &done] {
      closeSocket();
      done.set_value();
    });
    done.get_future().wait();
    return core::Ok();
  }

 private:
  // The plain TCP layer, used for connecting, for the proxy exchange before TLS, and for closing.
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*stream_); }

  // A failure after this side closed, or after the peer's close frame, is the connection's
  // end, not a fault.
  core::Error failure(std::string_view what, const beast::error_code& ec) const {
    if (closing_ || ec == ws::error::closed) return core::Wrapf(kConnectionClosed, "{}: {}", what, ec.message());
    return core::Errorf("{}: {}", what, ec.message());
  }

  // Runs on the I/O thread, from Close or from the opening deadline. Before Dial there is no
  // stream and nothing to do. The shutdown error is dropped, since the socket may not be connected
  // yet or may already be closed.
  void closeSocket() {
    if (!stream_) return;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  // The parameters are taken by value so that they live in the coroutine frame. open() holds
  // references to target and proxy across its suspensions.
  asio::awaitable<core::Status> dial(Target target, std::optional<Proxy> proxy, std::string signatureValue,
                                     std::string clientInfo, std::chrono::nanoseconds limit) {
    // One deadline for the whole opening: it cancels the name lookup and closes the socket,
    // which ends whichever step is running.
    auto finished = std::make_shared<bool>(false);
    bool timedOut = false;
    tcp::resolver resolver(ioc_);
    asio::steady_timer deadline(ioc_);
    deadline.expires_after(limit);
    deadline.async_wait([this, finished, &timedOut, &resolver](beast::error_code ec) {
      // A timer that has already expired may have its handler queued when cancel() is called, and
      // then ec shows no error. The shared flag covers that case: timedOut and resolver live in
      // the coroutine frame and may be gone by then.
      if (ec || *finished) return;
      timedOut = true;
      resolver.cancel();
      closeSocket();
    });
    auto status = co_await open(target, proxy, std::move(signatureValue), std::move(clientInfo), resolver);
    *finished = true;
    deadline.cancel();
    // After the deadline the interrupted step reports only a cancelled or closed operation, so its
    // error is replaced by one that names the time limit.
    if (!status && timedOut) {
      co_return core::Fail(
          core::Errorf("dial {}: opening handshake timed out after {}", target.hostHeader, core::Dur(limit)));
    }
    co_return status;
  }

  asio::awaitable<core::Status> open(const Target& target, const std::optional<Proxy>& proxy,
                                     std::string signatureValue, std::string clientInfo, tcp::resolver& resolver) {
    beast::error_code ec;
    // Every co_await with this token stores its outcome in ec instead of throwing, so ec has to be
    // checked before the next step overwrites it.
    auto on = asio::redirect_error(asio::use_awaitable, ec);
    // With a proxy only the proxy's name is looked up here; the target's name goes out in the
    // CONNECT request for the proxy to resolve.
    const std::string& connectHost = proxy ? proxy->Host : target.host;
    const std::string& connectPort = proxy ? proxy->Port : target.port;

    auto endpoints = co_await resolver.async_resolve(connectHost, connectPort, on);
    if (ec) co_return core::Fail(core::Errorf("dial tcp {}:{}: {}", connectHost, connectPort, ec.message()));
    co_await lowest().async_connect(endpoints, on);
    if (ec) co_return core::Fail(core::Errorf("dial tcp {}:{}: {}", connectHost, connectPort, ec.message()));

    if (proxy) {
      LOG_DEBUG(Log(), "Tunnel through proxy {}:{}", proxy->Host, proxy->Port);
      // CONNECT needs an explicit port, which hostHeader may lack, and an IPv6 host needs its
      // brackets back: "::1" and "443" become "[::1]:443".
      const std::string authority = target.host.find(':') != std::string::npos
                                        ? fmt::format("[{}]:{}", target.host, target.port)
                                        : fmt::format("{}:{}", target.host, target.port);
      http::request<http::empty_body> connect{http::verb::connect, authority, 11};
      connect.set(http::field::host, authority);
      if (!proxy->Authorization.empty()) connect.set(http::field::proxy_authorization, proxy->Authorization);
      co_await http::async_write(lowest(), connect, on);
      if (ec) co_return core::Fail(core::Errorf("proxy CONNECT {}: {}", authority, ec.message()));
      // A CONNECT answer has no body whatever its headers say.
      beast::flat_buffer buffer;
      http::response_parser<http::empty_body> reply;
      reply.skip(true);
      co_await http::async_read(lowest(), buffer, reply, on);
      if (ec) co_return core::Fail(core::Errorf("proxy CONNECT {}: {}", authority, ec.message()));
      const auto& res = reply.get();
      // Any 2xx status opens the tunnel; 407, for example, divides to 4 and is reported with its
      // reason.
      if (res.result_int() / 100 != 2) {
        co_return core::Fail(
            core::Errorf("proxy CONNECT {}: {} {}", authority, res.result_int(), std::string(res.reason())));
      }
      // Bytes read past the reply sit in this local buffer, where the TLS handshake would never
      // see them. A TLS server waits for the client to speak first, so none are expected.
      if (buffer.size() != 0)
        co_return core::Fail(core::Errorf("proxy CONNECT {}: unexpected data after reply", authority));
    }

    // Server name indication and the name check both use the real host, also through a proxy.
    SSL* ssl = stream_->next_layer().native_handle();
    // Chain verification alone would accept a valid certificate issued for some other host, so the
    // expected identity is set before the handshake. An address is matched against the
    // certificate's IP entries and is not sent as a server name, which may only be a DNS name.
    if (IsAddress(target.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target.host.c_str());
      SSL_set1_host(ssl, target.host.c_str());
    }
    co_await stream_->next_layer().async_handshake(ssl::stream_base::client, on);
    if (ec) {
      std::string why = ec.message();
      // The error code says little more than that verification failed; the verify result adds the
      // reason, such as an expired certificate.
      if (long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
        why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      }
      co_return core::Fail(core::Errorf("tls handshake with {}: {}", target.hostHeader, why));
    }

    // The decorator runs later, while the handshake request is being built, so it owns the header
    // values it adds.
    stream_->set_option(ws::stream_base::decorator(
        [sig = std::move(signatureValue), info = std::move(clientInfo)](ws::request_type& req) {
          req.erase(http::field::user_agent);
          req.set(signature::kSignatureHeader, sig);
          req.set(signature::kUserInfoHeader, info);
        }));
    ws::response_type response;
    co_await stream_->async_handshake(response, target.hostHeader, target.path, on);
    if (ec) {
      // The server answered with plain HTTP instead of switching protocols, so its status and
      // reason tell more than the error code does.
      if (ec == ws::error::upgrade_declined) {
        co_return core::Fail(
            core::Errorf("websocket: bad handshake ({} {})", response.result_int(), std::string(response.reason())));
      }
      co_return core::Fail(core::Errorf("websocket handshake with {}: {}", target.hostHeader, ec.message()));
    }
    co_return core::Ok();
  }

  // Declared first and therefore destroyed last, after the stream and the work guard that refer to
  // it.
  asio::io_context ioc_;
  ssl::context tls_;
  // Empty until Dial creates it, because the TLS settings must be in place first.
  std::optional<ws::stream<ssl::stream<beast::tcp_stream>>> stream_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Touched only on the I/O thread.
  beast::flat_buffer readBuffer_;
  std::mutex readMutex_;   // one reader at a time
  std::mutex writeMutex_;  // one writer at a time
  std::promise<void> ioDone_;
  // Must follow ioDone_, since members are initialised in declaration order.
  std::future<void> ioDoneFuture_ = ioDone_.get_future();
  std::thread thread_;
  std::atomic<bool> closing_{false};
};

}  // namespace

// Builds and signs the request, chooses the proxy, then dials the same URL that was signed. Each
// step's error is returned as it is.
core::Result<std::shared_ptr<ConnectionInterface>> GetConnection(std::string_view hardwareUuid, std::string_view tenant,
                                                                 std::string_view domain, std::string_view privateKey,
                                                                 const DialOptions& options) {
  const std::string addr = fmt::format("wss://{}{}", domain, kEndpointPath);
  LOG_INFO(Log(), "serverAddr is '{}'", addr);
  auto req = signature::NewRequest("GET", addr);
  if (!req) return core::Fail(req.error());
  auto signatureValue = signature::getSignData(privateKey, *req);
  if (!signatureValue) return core::Fail(signatureValue.error());
  std::string clientInfo = signature::getClientInfoHeader(hardwareUuid, tenant);

  const Target target = TargetOf(req->URL);
  auto proxy = ProxyFor(ProxyEnv::FromEnvironment(), target.host, target.port);
  // A proxy error is folded into the dial status, so both kinds of failure share the warning and
  // return below.
  core::Status dialed = proxy ? core::Status() : core::Status(core::Fail(proxy.error()));
  std::shared_ptr<BeastConnection> conn;
  if (dialed) {
    // Created only now because the constructor starts a thread. If dialling fails, leaving this
    // function destroys the object, which closes the socket and joins that thread.
    conn = std::make_shared<BeastConnection>();
    dialed = conn->Dial(target, *proxy, std::move(*signatureValue), std::move(clientInfo), options.handshakeTimeout);
  }
  if (!dialed) {
    LOG_WARN(Log(), "Fail to dial");
    return core::Fail(dialed.error());
  }
  return conn;
}

}  // namespace websocket
