/*
 * Answers inter-process requests about the connection, the keys and the activity journal, each
 * handler turning a JSON request into a Response that carries a success mark and a record. Two
 * handlers need care. The one that switches the connection blocks until the shared flags show the
 * wanted state. The one that hands out the random key keeps it decrypted between calls and counts
 * its users, so each Handle must be followed by one AfterHandle, even when Handle failed.
 */
#include "ipc/actions.hpp"

#include <openssl/crypto.h>

#include <chrono>

#include "activity/journal.hpp"
#include "crypto/keys.hpp"
#include "db/random_db.hpp"
#include "ipc/log.hpp"
#include "logger/error_report.hpp"
#include "utils/flag_watcher.hpp"
#include "utils/service_stop.hpp"
#include "websocket/conversation.hpp"

namespace ipc {

namespace {

Response reply(bool success, const auto& record) {
  Response r;
  r.SetData(success, record);
  return r;
}

Response requestError() { return reply(false, ErrorResult{kCodeInvalidRequest, std::string(kReasonRequestError)}); }

}  // namespace

Response AddActivityHandler::Handle(std::string_view data) {
  auto request = core::json::Decode<AddActivityRequest>(data);
  if (!request) {
    LOG_ERROR(Log(), "Fail to parse request ({})", request.error());
    return reply(false, EmptyResult{});
  }
  // The clock counts in units finer than milliseconds: a time before 1970 or past its range
  // (year 2262) would overflow on the conversion.
  constexpr auto kLatest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::time_point::max().time_since_epoch());
  // Both ends are accepted: 0 is 1970 itself, and kLatest was rounded down to whole milliseconds,
  // so converting it back still fits the clock.
  if (request->LogTime < 0 || request->LogTime > kLatest.count()) {
    LOG_ERROR(Log(), "Fail to parse request (log_time {} out of range)", request->LogTime);
    return requestError();
  }
  db::ActivityCtx record;
  record.Level = request->Level;
  record.LogTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(request->LogTime));
  record.Actor = std::move(request->Actor);
  record.Event = std::move(request->Event);
  record.DisplayArgs = std::move(request->DisplayArgs);
  activity::AddToCache(std::move(record));
  // Success means that the record was handed to the cache, not that it has been stored.
  return reply(true, EmptyResult{});
}

Response CheckLoginHandler::Handle(std::string_view data) {
  auto request = core::json::Decode<CheckLoginRequest>(data);
  if (!request) {
    LOG_ERROR(Log(), "Fail to parse request ({})", request.error());
    return requestError();
  }
  // The process id is only logged; it has no effect on the reply.
  LOG_INFO(Log(), "ProcessId={}", request->ProcessId);
  logger::NotifyErrorFired();
  return reply(true, EmptyResult{});
}

Response CheckMasterKeyHandler::Handle(std::string_view) { return reply(true, ReadyResult{!crypto::MasterKeyIsEmpty()}); }

Response CheckWebsocketConnectedHandler::Handle(std::string_view) {
  return reply(true, ReadyResult{utils::Flags().Get(utils::Connected)});
}

SetConnectedHandler::SetConnectedHandler() : stop_(utils::ServiceStopToken()) {}

Response SetConnectedHandler::Handle(std::string_view data) {
  auto request = core::json::Decode<SetConnectedRequest>(data);
  if (!request) {
    LOG_ERROR(Log(), "Fail to parse request ({})", request.error());
    return requestError();
  }
  LOG_INFO(Log(), "===== setconnected!!!! {}", request->Connected);
  auto& flags = utils::Flags();
  // The waits have no time limit, so the reply is held back until the flag changes or the service
  // stops.
  constexpr std::chrono::milliseconds kNoLimit{-1};
  if (request->Connected) {
    flags.Unset({utils::DisconnectedMock});
    // The result is not looked at: a wait ended by the service stopping gets the same reply as a
    // connection.
    flags.Wait(utils::Connected, true, stop_, kNoLimit);
  } else if (flags.Wait(utils::Connected, true, stop_, kNoLimit)) {
    // Reached only once a connection is up, so a disconnect request made while offline first waits
    // for one. The mark is set before Close so that code reacting to the closed connection already
    // finds it.
    flags.Set({utils::DisconnectedMock});
    if (auto st = websocket::Conversation().Close(); !st) LOG_WARN(Log(), "close connection ({})", st.error());
    flags.Wait(utils::Connected, false, stop_, kNoLimit);
  }
  LOG_INFO(Log(), "===== setconnected!!!! {} done", request->Connected);
  return reply(true, EmptyResult{});
}

Response GetRandomKeyHandler::Handle(std::string_view data) {
  std::lock_guard lock(mux_);
  ++refCnt_;  // every call, so that the AfterHandle that follows has its match
  if (auto request = core::json::Decode<GetRandomKeyRequest>(data); !request) {
    LOG_ERROR(Log(), "Fail to parse request ({})", request.error());
    return requestError();
  }
  // Decrypted on first use and then shared by overlapping requests. On failure nothing is cached,
  // so the next request tries the database again.
  if (!randomKey_) {
    auto blob = db::RandomDb().RandomKeyByMaster();
    // Decrypted with its Base64 form, the one the reply carries, in one writable window.
    auto key = blob ? crypto::MasterDecrypt(*blob, true) : core::Fail(blob.error());
    if (!key) {
      LOG_ERROR(Log(), "getMasterEncryptedKey ({})", key.error());
      return reply(false, ErrorResult{kCodeInternal, std::string(kReasonDbAccessError)});
    }
    randomKey_ = std::move(*key);
  }
  auto text = randomKey_->NewBase64String();
  if (!text) {
    LOG_ERROR(Log(), "getMasterEncryptedKey ({})", text.error());
    return reply(false, ErrorResult{kCodeInternal, std::string(kReasonInternalError)});
  }
  // The reply's copies of the key (this record, its JSON and the encoded text) are wiped once sent.
  GetRandomKeyResult result{std::string(*text)};
  Response r = reply(true, result);
  // Must come after reply has read the record, or the caller would get a wiped key.
  OPENSSL_cleanse(result.Key.data(), result.Key.size());
  r.Secret = true;
  return r;
}

void GetRandomKeyHandler::AfterHandle(const Response&) {
  std::lock_guard lock(mux_);
  // The check keeps an AfterHandle without a matching Handle from taking the count below zero.
  if (refCnt_ > 0) --refCnt_;
  // With two overlapping requests the count is 2; the first AfterHandle leaves 1 and the key
  // stays, the second leaves 0 and the key is destroyed. The next request decrypts it afresh.
  if (refCnt_ == 0 && randomKey_) {
    randomKey_->DestroyProtector();
    randomKey_.reset();
  }
}

std::uint32_t GetRandomKeyHandler::UseCount() const {
  std::lock_guard lock(mux_);
  return refCnt_;
}

bool GetRandomKeyHandler::HoldsKey() const {
  std::lock_guard lock(mux_);
  return randomKey_ != nullptr;
}

// The handlers are matched by position, so their order must follow the declaration of Handlers.
Handlers DefaultHandlers() {
  return Handlers{std::make_shared<GetRandomKeyHandler>(),     std::make_shared<CheckWebsocketConnectedHandler>(),
                  std::make_shared<CheckMasterKeyHandler>(),   std::make_shared<SetConnectedHandler>(),
                  std::make_shared<CheckLoginHandler>(),       std::make_shared<AddActivityHandler>()};
}

}  // namespace ipc
