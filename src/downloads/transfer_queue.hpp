#pragma once
// At most kTransfersPerHost intercepted downloads of one host run at once; more wait their turn in
// order. A worker thread that finishes takes the next waiting download of its host, so threads
// never outnumber the running transfers.

#include <cstddef>
#include <string>

#include "downloads/transfer.hpp"

namespace orvik::downloads {

inline constexpr std::size_t kTransfersPerHost = 4;

// Runs the job on a worker now, or queues it behind its host's running ones (the page then shows
// it waiting). False when no worker thread could be started; nothing is queued then.
bool submit_transfer(TransferJob job);

// Takes a waiting download out of the queue: its entry leaves the registry and the page hears it
// was cancelled. False when it is not waiting (running, or unknown).
bool drop_waiting_transfer(const std::string& id);

}  // namespace orvik::downloads
