#include "activity/uploader.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

void uploadBatch(std::span<const db::ActivityCtx> batch, std::stop_token stop) {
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
  // The records leave the cache only once their frame is on the connection: a batch still queued
  // when the connection drops stays cached and goes out with a later session.
  struct Written {
    std::mutex m;
    std::condition_variable_any cv;
    bool done = false;
  };
  auto written = std::make_shared<Written>();
  auto onWritten = [written, ids] {
    if (auto st = db::ActivityDb().DeleteActivityCache(ids); !st) LOG_ERROR(Log(), "DeleteActivityCache: {}", st.error());
    std::lock_guard lock(written->m);
    written->done = true;
    written->cv.notify_all();
  };
  if (auto st = websocket::Conversation().BufferResponseThen(protocol::channel::kLog, messages, onWritten); !st) {
    LOG_ERROR(Log(), "upload activity failed: {}", st.error());
    return;
  }
  LOG_DEBUG(Log(), "queued {} activity records", ids.size());
  // No next listing while this batch is still queued, or it would be sent twice.
  std::unique_lock lock(written->m);
  written->cv.wait(lock, stop, [&] { return written->done; });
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
    uploadBatch(batch, stop);
    if (!options.sleep(stop, options.pause)) break;
  }
  LOG_INFO(Log(), "[activity upload thread] stop");
  wg.Done();
}

}  // namespace activity
