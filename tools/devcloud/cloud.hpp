#pragma once
// The cloud side of the conversation with connected devices, apart from the network: answers
// to "deviceMetaKey", "deviceStatus" and "user", the recording of uploads, and what the admin
// interface pushes. Each connection is a Peer the network layer provides. Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "devcloud/devices.hpp"
#include "devcloud/directory.hpp"
#include "devcloud/uploads.hpp"

namespace devcloud {

// One accepted device connection as the cloud sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text frame; never blocks.
  virtual void Send(std::string frame) = 0;
  // Ends the connection.
  virtual void Close() = 0;
  // Sends the first half of frame as an unfinished message, then ends the connection: a cloud
  // that fails in the middle of an answer.
  virtual void SendHalfThenClose(std::string frame) = 0;
};

struct ConnectionInfo {
  uint64_t id = 0;
  std::string uuid;
  std::string tenant;
  int64_t since = 0;  // seconds since the Unix epoch
  ORBIX_JSON_FIELDS(JSON_FIELD(ConnectionInfo, id, "id"), JSON_FIELD(ConnectionInfo, uuid, "uuid"),
                    JSON_FIELD(ConnectionInfo, tenant, "tenant"), JSON_FIELD(ConnectionInfo, since, "since"))
};

class Cloud {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Cloud(Directory& directory, DeviceStore& devices, UploadRecorder& uploads,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

  // A device passed the handshake check; its frames arrive through OnFrame with the id.
  uint64_t Attach(const DeviceRecord& device, std::shared_ptr<Peer> peer);
  void Detach(uint64_t id);
  // Forgets every connection (the network layer is shutting down).
  void DetachAll();
  // One text frame from the device of connection id.
  void OnFrame(uint64_t id, std::string_view frame);

  // Sends one envelope to the connections of device uuid (all connections without a uuid);
  // data is the payload's JSON text. Returns how many connections got it.
  core::Result<int> Push(const std::optional<std::string>& uuid, std::string_view channel, std::string_view data);
  // Closes the connections of device uuid (all without a uuid); returns how many.
  int Disconnect(const std::optional<std::string>& uuid);
  // For the given time, requests get no answer (uploads are still recorded); zero ends it.
  void SilenceFor(std::chrono::steady_clock::duration d);
  // The next answer on channel goes out half written and its connection is closed.
  void CutNextAnswer(std::string channel);
  bool Silent() const;
  std::vector<ConnectionInfo> Connections() const;

 private:
  struct Session {
    DeviceRecord device;
    std::shared_ptr<Peer> peer;
    int64_t since = 0;
  };
  void answer(const Session& s, std::string_view channel, std::string_view data);
  // Sends an answer frame, or cuts it short when CutNextAnswer asked for that.
  void deliver(const Session& s, std::string_view channel, std::string frame);
  std::vector<std::shared_ptr<Peer>> peersOf(const std::optional<std::string>& uuid) const;

  Directory& directory_;
  DeviceStore& devices_;
  UploadRecorder& uploads_;
  Clock clock_;
  mutable std::mutex mu_;  // guards the fields below
  uint64_t nextId_ = 1;
  std::map<uint64_t, Session> sessions_;
  std::chrono::steady_clock::time_point silentUntil_{};
  std::optional<std::string> cutChannel_;
};

}  // namespace devcloud
