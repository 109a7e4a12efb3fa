#pragma once
// Local stream sockets: the service's named pipe. A server listens on a name inside the pipe
// folder ($ORBIX_PIPE_DIR, default /run); each client that connects gets a connection, a
// duplex byte stream with read, write and close. The socket file is readable and writable by
// its owner only, which is the check on who may connect.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace platform {

// The folder the pipes live in: $ORBIX_PIPE_DIR when set, else /run.
std::filesystem::path PipeDir();
// The path of the pipe called name.
std::filesystem::path PipePath(std::string_view name);

class LocalConnection {
 public:
  virtual ~LocalConnection() = default;

  // Waits for data and reads what is there, up to buf.size() bytes. 0 means the peer ended
  // the stream (a peer that hung up without reading everything also counts as ended).
  virtual core::Result<std::size_t> Read(std::span<char> buf) = 0;
  // Writes the parts back to back, in one write where the system allows it.
  virtual core::Status Write(std::span<const std::string_view> parts) = 0;
  // Ends the sending direction; the peer reads the end of the stream, reading goes on.
  virtual core::Status CloseWrite() = 0;
  // Ends both directions and wakes a Read waiting in another thread. Safe from any thread
  // until Close; the handle itself stays until Close.
  virtual void Shutdown() = 0;
  // Releases the connection; later calls do nothing. Not concurrently with other calls.
  virtual core::Status Close() = 0;
};

// What a pending or later Accept returns once the listener is closed.
inline const core::Error kListenerClosed{"listener closed"};
// The cause Accept wraps when the process or the system is out of descriptors or memory: a
// passing condition, after which accepting again is worth it.
inline const core::Error kAcceptOutOfResources{"out of descriptors or memory"};

class LocalListener {
 public:
  virtual ~LocalListener() = default;

  // Waits for the next client. After Close, from any thread, fails with kListenerClosed; out of
  // descriptors or memory, fails with an error whose cause is kAcceptOutOfResources.
  virtual core::Result<std::unique_ptr<LocalConnection>> Accept() = 0;
  // Stops listening, removes the socket file and wakes a pending Accept. Connections already
  // accepted stay open. Later calls do nothing.
  virtual core::Status Close() = 0;
  virtual const std::filesystem::path& Path() const = 0;
};

// Listens on path. Fails when a live server already answers there, or when something other
// than a socket is in the way; a socket file left by a server that is gone is replaced.
// Servers starting together take turns through the lock file path + ".lock", which stays.
core::Result<std::unique_ptr<LocalListener>> ListenLocal(const std::filesystem::path& path);

// Connects to the server listening on path.
core::Result<std::unique_ptr<LocalConnection>> DialLocal(const std::filesystem::path& path);

}  // namespace platform
