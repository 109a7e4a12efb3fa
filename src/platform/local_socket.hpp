#pragma once
// The service's local pipe. A server listens on a name; each client that connects gets a
// connection, a duplex byte stream with read, write and close. Only the machine's own
// privileged callers may connect.
//   Linux: a Unix domain stream socket file in the pipe folder ($ORBIX_PIPE_DIR, default
//   /run), readable and writable by its owner only.
//   Windows: a named pipe \\.\pipe\NAME ($ORBIX_PIPE_DIR replaces \\.\pipe, a name space
//   rather than a folder), its access list naming LocalSystem and the Administrators group
//   only, remote clients refused.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform {

// Where the pipes live: $ORBIX_PIPE_DIR when set, else /run on Linux and \\.\pipe on Windows.
std::filesystem::path PipeDir();
// The path of the pipe called name.
std::filesystem::path PipePath(std::string_view name);

// An account in the form the peer check takes: Linux the user id in decimal, Windows the SID
// in its string form.
// The account the agent serves its pipe as: root ("0"), LocalSystem ("S-1-5-18").
std::string AgentAccount();
// The account this process runs as.
core::Result<std::string> CurrentAccount();

// What a read or write returns once the connection's deadline has passed.
inline const core::Error kConnectionTimedOut{"no answer before the deadline"};

class LocalConnection {
 public:
  virtual ~LocalConnection() = default;

  // Waits for data and reads what is there, up to buf.size() bytes. 0 means the peer ended
  // the stream (a peer that hung up without reading everything also counts as ended).
  virtual core::Result<std::size_t> Read(std::span<char> buf) = 0;
  // Writes the parts back to back, in one write where the system allows it.
  virtual core::Status Write(std::span<const std::string_view> parts) = 0;
  // Ends the sending direction; the peer reads what was written and then the end of the
  // stream. Linux: reading goes on. Windows: a named pipe has no half-close, so this ends the
  // whole connection (what was written stays readable for the peer) and later reads report
  // the end of the stream.
  virtual core::Status CloseWrite() = 0;
  // Ends both directions and wakes a Read or Write waiting in another thread; the peer still
  // reads what was written before and then the end of the stream. Safe from any thread
  // until Close; the object stays usable (its calls fail or report the end) until Close.
  virtual void Shutdown() = 0;
  // Releases the connection; later calls do nothing. Not concurrently with other calls.
  virtual core::Status Close() = 0;

  // Checks that the process at the other end runs as account; for a connection DialLocal made
  // that is the server. Linux: the peer's credentials from the socket, and the socket file
  // dialled must be a socket owned by account and writable by nobody else. Windows: the token
  // of the pipe's server (or client) process. Fails, naming what it found, when that is not
  // so or cannot be told. Call it before sending anything.
  virtual core::Status CheckPeerAccount(std::string_view account) = 0;
  // Reads and writes still waiting at the deadline fail with kConnectionTimedOut, and so do
  // later ones; the connection is then only good for closing.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

// What a pending or later Accept returns once the listener is closed.
inline const core::Error kListenerClosed{"listener closed"};
// The cause Accept wraps when the process or the system is out of descriptors or memory (on
// Windows also when one pipe instance failed): a passing condition, after which accepting
// again on the same listener is worth it.
inline const core::Error kAcceptOutOfResources{"out of descriptors or memory"};

class LocalListener {
 public:
  virtual ~LocalListener() = default;

  // Waits for the next client. After Close, from any thread, fails with kListenerClosed; out of
  // descriptors or memory, fails with an error whose cause is kAcceptOutOfResources.
  virtual core::Result<std::unique_ptr<LocalConnection>> Accept() = 0;
  // Stops listening, frees the name (Linux: removes the socket file) and wakes a pending
  // Accept. Connections already accepted stay open. Later calls do nothing.
  virtual core::Status Close() = 0;
  virtual const std::filesystem::path& Path() const = 0;
};

// Listens on path. Fails when a live server, in this or another process, already serves it.
//   Linux: fails when something other than a socket is in the way; a socket file left by a
//   server that is gone is replaced. Servers starting together take turns through the lock
//   file path + ".lock".
//   Windows: path must lie in \\.\pipe\. Besides the pipe's first instance the listener holds
//   a machine-wide named mutex derived from the name for its life, which is what refuses a
//   second server where the system lets another process create the same first instance. The
//   refusal names the process that serves the name where it can be reached.
core::Result<std::unique_ptr<LocalListener>> ListenLocal(const std::filesystem::path& path);

// Connects to the server listening on path. Windows: waits a bounded while when every
// instance is busy, and lets the server identify the caller but not act as it.
core::Result<std::unique_ptr<LocalConnection>> DialLocal(const std::filesystem::path& path);

}  // namespace platform
