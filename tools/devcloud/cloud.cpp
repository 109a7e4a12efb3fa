#include "devcloud/cloud.hpp"

#include "core/format.hpp"
#include "devcloud/files.hpp"
#include "devcloud/log.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"

namespace devcloud {

Cloud::Cloud(Directory& directory, DeviceStore& devices, UploadRecorder& uploads, Clock clock)
    : directory_(directory), devices_(devices), uploads_(uploads), clock_(std::move(clock)) {}

// Ids start at 1 and are not reused, so a late Detach or OnFrame for a closed connection cannot
// hit a newer one. One device may hold several connections, each with its own id. The start time
// comes from the system clock because it is shown as a Unix time; clock_ serves the silence only.
uint64_t Cloud::Attach(const DeviceRecord& device, std::shared_ptr<Peer> peer) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  sessions_.emplace(id, Session{device, std::move(peer), since.count()});
  LOG_INFO(Log(), "Device {} connected (connection {})", device.uuid, id);
  return id;
}

void Cloud::Detach(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // An unknown id is normal here, for example when a connection ends after DetachAll has emptied
  // the table.
  if (it == sessions_.end()) return;
  LOG_INFO(Log(), "Device {} disconnected (connection {})", it->second.device.uuid, id);
  sessions_.erase(it);
}

void Cloud::DetachAll() {
  // Swapping the table out lets the peer references drop after mu_ is released, so a peer whose
  // destruction calls back into this class does not deadlock.
  std::map<uint64_t, Session> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(sessions_);
  }
}

void Cloud::OnFrame(uint64_t id, std::string_view frame) {
  // A copy, so that mu_ is free while the frame is handled. Its shared_ptr keeps the peer alive
  // even if Detach runs on another thread meanwhile.
  Session s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  auto msg = protocol::DecodeMessage(frame);
  if (!msg) {
    LOG_WARN(Log(), "Device {}: frame is not a message: {}", s.device.uuid, msg.error());
    return;
  }
  const std::string& channel = msg->Channel;
  // Uploads come before the Silent check and get no answer, so they are recorded during a silence
  // as well.
  if (IsUploadChannel(channel)) {
    LOG_INFO(Log(), "<<< {} [{}] {} bytes", s.device.uuid, channel, msg->Data.text.size());
    if (auto st = uploads_.Record(s.device.uuid, channel, msg->Data.text); !st) {
      LOG_ERROR(Log(), "Device {}: cannot record upload on {}: {}", s.device.uuid, channel, st.error());
    }
    return;
  }
  if (channel != protocol::channel::kDeviceMetaKey && channel != protocol::channel::kDeviceStatus &&
      channel != protocol::channel::kUser) {
    LOG_WARN(Log(), "<<< {} [{}] unknown channel, ignored", s.device.uuid, channel);
    return;
  }
  LOG_INFO(Log(), "<<< {} [{}] {}", s.device.uuid, channel, msg->Data.text);
  if (Silent()) {
    LOG_INFO(Log(), "Silent: no answer to [{}] from {}", channel, s.device.uuid);
    return;
  }
  answer(s, channel, msg->Data.text);
}

// Runs without mu_, since deliver takes it. The master key and the status are looked up again in
// devices_ because s.device is the record as it was at Attach; the tenant check for user queries
// does use that older record. A failed lookup or a bad query is logged and the device gets no
// reply.
void Cloud::answer(const Session& s, std::string_view channel, std::string_view data) {
  const std::string& uuid = s.device.uuid;
  if (channel == protocol::channel::kDeviceMetaKey) {
    auto device = devices_.Find(uuid);
    if (!device) {
      LOG_ERROR(Log(), "Device {}: {}", uuid, device.error());
      return;
    }
    auto key = MetaKeyAnswer(*device);
    if (!key) {
      LOG_ERROR(Log(), "Device {}: cannot make the master key answer: {}", uuid, key.error());
      return;
    }
    deliver(s, channel, protocol::MakeMessage(channel, protocol::DeviceMetaKeyMessage{std::move(*key)}));
    LOG_INFO(Log(), ">>> {} [{}] (key withheld from the log)", uuid, channel);
  } else if (channel == protocol::channel::kDeviceStatus) {
    auto device = devices_.Find(uuid);
    if (!device) {
      LOG_ERROR(Log(), "Device {}: {}", uuid, device.error());
      return;
    }
    protocol::DeviceStatusMessage reply{device->status};
    std::string frame = protocol::MakeMessage(channel, reply);
    LOG_INFO(Log(), ">>> {} {}", uuid, frame);
    deliver(s, channel, std::move(frame));
  } else if (channel == protocol::channel::kUser) {
    auto query = core::json::Decode<protocol::GetUsers>(data);
    if (!query) {
      LOG_WARN(Log(), "Device {}: bad user query: {}", uuid, query.error());
      return;
    }
    // A mismatch still gets an answer, with every requested user listed as not found.
    bool tenantMatches = s.device.tenant == directory_.Tenant();
    if (!tenantMatches) LOG_WARN(Log(), "Device {} is in tenant {}, not the directory's", uuid, core::Quoted{s.device.tenant});
    protocol::UserInfos reply = directory_.Answer(*query, tenantMatches);
    deliver(s, channel, protocol::MakeMessage(channel, reply));
    std::string names;
    // The three lists are dereferenced unchecked, which relies on Directory::Answer filling in all
    // of them, even when empty. Users ann and bob are logged as "ann,bob".
    for (const auto& u : *reply.Users) names += (names.empty() ? "" : ",") + u.Username;
    LOG_INFO(Log(), ">>> {} [user] idType {}: users [{}], notFound {}, forbidden {}", uuid, reply.IDType, names,
             core::json::Encode(*reply.NotFound), core::json::Encode(*reply.Forbidden));
  }
}

// A cut is used up by the first matching answer, whichever device it goes to. After
// CutNextAnswer("user"), a deviceStatus answer still goes out whole, the next user answer is
// halved, and the one after that is whole again. Test and reset share one lock, so two threads
// cannot both take the same cut.
void Cloud::deliver(const Session& s, std::string_view channel, std::string frame) {
  bool cut = false;
  {
    std::lock_guard lock(mu_);
    if (cutChannel_ && *cutChannel_ == channel) {
      cutChannel_.reset();
      cut = true;
    }
  }
  if (!cut) {
    s.peer->Send(std::move(frame));
    return;
  }
  LOG_INFO(Log(), "Device {}: the [{}] answer is cut short and the connection closed", s.device.uuid, channel);
  s.peer->SendHalfThenClose(std::move(frame));
}

void Cloud::CutNextAnswer(std::string channel) {
  LOG_INFO(Log(), "The next [{}] answer will be cut short", channel);
  std::lock_guard lock(mu_);
  cutChannel_ = std::move(channel);
}

// Returns shared owners so that callers can use the peers after the lock is gone. A UUID with no
// connection gives an empty list, which Push and Disconnect report as 0 rather than as an error.
std::vector<std::shared_ptr<Peer>> Cloud::peersOf(const std::optional<std::string>& uuid) const {
  std::vector<std::shared_ptr<Peer>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) {
    if (!uuid || SameName(s.device.uuid, *uuid)) out.push_back(s.peer);
  }
  return out;
}

core::Result<int> Cloud::Push(const std::optional<std::string>& uuid, std::string_view channel, std::string_view data) {
  if (channel.empty()) return core::Fail("a push needs a channel");
  auto parsed = core::json::Parse(data.empty() ? std::string_view("{}") : data);
  if (!parsed) return core::Fail(core::Wrapf(parsed.error(), "push data is not JSON: {}", parsed.error()));
  std::string frame = protocol::EncodeMessage(channel, std::move(*parsed));
  auto peers = peersOf(uuid);
  for (const auto& p : peers) p->Send(frame);
  bool secret = channel == protocol::channel::kUser || channel == protocol::channel::kDeviceMetaKey;
  LOG_INFO(Log(), ">>> push to {} connection(s) of {}: {}", peers.size(), uuid.value_or("every device"),
           secret ? fmt::format("[{}] (data withheld from the log)", channel) : frame);
  return static_cast<int>(peers.size());
}

int Cloud::Disconnect(const std::optional<std::string>& uuid) {
  auto peers = peersOf(uuid);
  for (const auto& p : peers) p->Close();
  LOG_INFO(Log(), "Closing {} connection(s) of {}", peers.size(), uuid.value_or("every device"));
  return static_cast<int>(peers.size());
}

void Cloud::SilenceFor(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mu_);
  // A new call replaces the running deadline instead of adding to it. At clock time 100 s, a
  // silence of 30 s sets 130 s: Silent is true at 129 s and false at 130 s. Zero or a negative
  // duration stores the clock's epoch, which ends the silence.
  silentUntil_ = d > d.zero() ? clock_() + d : std::chrono::steady_clock::time_point{};
  LOG_INFO(Log(), "Silence {}", d > d.zero() ? fmt::format("for {}", core::Dur(d)) : std::string("ended"));
}

bool Cloud::Silent() const {
  std::lock_guard lock(mu_);
  return clock_() < silentUntil_;
}

std::vector<ConnectionInfo> Cloud::Connections() const {
  std::vector<ConnectionInfo> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) out.push_back({id, s.device.uuid, s.device.tenant, s.since});
  return out;
}

}  // namespace devcloud
