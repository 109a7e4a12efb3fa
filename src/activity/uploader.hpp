#pragma once
// The uploader: while a cloud session is up, sends the cached journal on "log" in batches and
// deletes what the conversation wrote to the connection.
#include <chrono>
#include <functional>
#include <span>
#include <stop_token>

#include "core/stop.hpp"
#include "core/wait_group.hpp"
#include "db/records.hpp"

namespace activity {

inline constexpr int kUploadBatchSize = 100;
inline constexpr std::chrono::seconds kUploadPause{60};

struct UploaderOptions {
  // Pause after every batch and after a failed listing.
  std::chrono::nanoseconds pause = kUploadPause;
  // How the pause is taken; false when the token fired first.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> sleep = [](std::stop_token st,
                                                                            std::chrono::nanoseconds d) {
    return core::SleepFor(st, d);
  };
};

// The body of one uploader thread for one cloud connection; returns when stop fires. The
// caller counts the thread in wg (wg.Add(1)) before starting it; every way out calls wg.Done().
void RunUploader(core::WaitGroup& wg, std::stop_token stop, UploaderOptions options = {});

// Sends one batch: every record that renders goes out in one message; once the conversation
// has written that message to the connection, every ID of the batch is deleted from the cache,
// the unrenderable ones included. Returns when the message was written, could not be queued,
// or stop fired (the session ended: the records stay for a later batch).
void uploadBatch(std::span<const db::ActivityCtx> batch, std::stop_token stop = {});

}  // namespace activity
