#include "activity/uploader.hpp"

#include <cstdint>
#include <vector>

#include "activity/catalogue.hpp"
#include "activity/journal.hpp"
#include "activity/log.hpp"
#include "activity/pending.hpp"
#include "db/activity_db.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"
#include "utils/flag_watcher.hpp"
#include "websocket/conversation.hpp"

namespace activity {

void uploadBatch(std::span<const db::ActivityCtx> batch) {
  std::vector<std::uint64_t> ids;
  std::vector<protocol::ActivityMessage> messages;
  ids.reserve(batch.size());
  for (const auto& record : batch) {
    ids.push_back(record.ID);
    if (auto msg = ToMessage(record)) {
      messages.push_back(std::move(*msg));
    } else {
      LOG_ERROR(Log(), "convert to activity message failed: {}", DescribeRecord(record));
    }
  }
  // A dropped message never reaches the cloud, so its records stay cached like any failure.
  if (auto st = websocket::Conversation().BufferResponse(protocol::channel::kLog, messages); !st) {
    LOG_ERROR(Log(), "upload activity failed: {}", st.error());
    return;
  }
  if (auto st = db::ActivityDb().DeleteActivityCache(ids); !st) {
    LOG_ERROR(Log(), "DeleteActivityCache: {}", st.error());
  }
}

void RunUploader(core::WaitGroup& wg, std::stop_token stop, UploaderOptions options) {
  LOG_INFO(Log(), "[activity upload thread] start");
  while (!stop.stop_requested()) {
    if (!utils::Flags().Wait(utils::Connected, true, stop, std::chrono::milliseconds(-1))) break;
    if (!PendingActivity().Wait(stop)) break;
    std::vector<db::ActivityCtx> batch;
    auto fetched = PendingActivity().Fetch([&]() -> core::Result<bool> {
      // Held records first, so a listing that finds the cache empty cannot clear the flag over them.
      if (auto st = SaveHeldRecords(); !st) return core::Fail(st.error());
      auto list = db::ActivityDb().ListActivityCache(kUploadBatchSize);
      if (!list) return core::Fail(list.error());
      batch = std::move(*list);
      return !batch.empty();
    });
    if (!fetched) {
      LOG_ERROR(Log(), "ListActivityCache: {}", fetched.error());
      if (!options.sleep(stop, options.pause)) break;
      continue;
    }
    if (batch.empty()) continue;
    uploadBatch(batch);
    if (!options.sleep(stop, options.pause)) break;
  }
  LOG_INFO(Log(), "[activity upload thread] stop");
  wg.Done();
}

}  // namespace activity
