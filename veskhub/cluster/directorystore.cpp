#include "directorystore.h"

#include "natslink.h"

namespace veskhub {
namespace cluster {

/// Long enough that an idle watcher costs nothing; it is stopped, not
/// timed out, when the store goes.
constexpr int64_t WATCH_WAIT_MS = 60000;

DirectoryStore::DirectoryStore(asio::io_context& io, natsConnection* nc, Config config,
                               Handlers handlers)
    : nc_(nc), config_(std::move(config)),
      entries_(LoopInbox<StoreEntry>::make(io, std::move(handlers.entry))),
      written_(LoopInbox<StoreWrite>::make(io, std::move(handlers.written))),
      states_(LoopInbox<StoreState>::make(io, std::move(handlers.state))) {
  writer_ = std::thread([this] { write_loop(); });
  watcher_thread_ = std::thread([this] { watch_loop(); });
}

DirectoryStore::~DirectoryStore() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (watcher_) kvWatcher_Stop(watcher_);
  }
  cv_.notify_all();
  writer_.join();
  watcher_thread_.join();
  kvStore_Destroy(kv_);
  jsCtx_Destroy(js_);
  entries_->close();
  written_->close();
  states_->close();
}

void DirectoryStore::put(std::string key, std::string value, uint64_t known_revision,
                         uint64_t tag) {
  enqueue({std::move(key), std::move(value), false, known_revision, tag, false});
}

void DirectoryStore::update(std::string key, std::string value, uint64_t last_revision,
                            uint64_t tag) {
  enqueue({std::move(key), std::move(value), true, last_revision, tag, false});
}

void DirectoryStore::clear(std::string key, uint64_t last_revision, uint64_t tag) {
  enqueue({std::move(key), "", true, last_revision, tag, false}, true);
}

void DirectoryStore::enqueue(Op op, bool clear) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    (clear ? clears_ : queue_).push_back(std::move(op));
  }
  cv_.notify_all();
}

bool DirectoryStore::pause(std::unique_lock<std::mutex>& lock, int64_t ms) {
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  return !stopping_;
}

void DirectoryStore::set_available(bool available, const std::string& why) {
  if (reported_ && available == available_) return;
  reported_ = true;
  available_ = available;
  states_->push({available, why});
}

bool DirectoryStore::open_bucket(std::string* err) {
  natsStatus s = NATS_OK;
  if (!js_) {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = config_.request_timeout_ms;
    s = natsConnection_JetStream(&js_, nc_, &o);
    if (s != NATS_OK) {
      *err = nats_error(s);
      js_ = nullptr;
      return false;
    }
  }
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = config_.bucket.c_str();
  cfg.History = 1;  // ownership is last writer wins: no node needs an older value
  cfg.StorageType = js_MemoryStorage;
  cfg.Replicas = config_.replicas;
  kvStore* kv = nullptr;
  s = js_CreateKeyValue(&kv, js_, &cfg);
  if (s != NATS_OK) {
    // Made earlier, perhaps with other settings by a node that saw fewer
    // servers: use it as it is.
    *err = nats_error(s);
    if (js_KeyValue(&kv, js_, config_.bucket.c_str()) != NATS_OK) return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  kv_ = kv;
  return true;
}

void DirectoryStore::write_loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_) return;
    lock.unlock();
    std::string err;
    bool opened = open_bucket(&err);
    lock.lock();
    if (opened) break;
    set_available(false, err);
    if (!pause(lock, config_.retry_ms)) return;
  }
  set_available(true, "");
  cv_.notify_all();  // the watcher waits for the bucket
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty() || !clears_.empty(); });
    if (stopping_) return;
    // Puts and updates that come while a clear is on its way stay ahead of
    // the next clear.
    bool clearing = queue_.empty();
    Op op = clearing ? clears_.front() : queue_.front();
    lock.unlock();
    Try t = write(op);
    lock.lock();
    if (t.answered) set_available(true, "");
    if (t.settled) {
      (clearing ? clears_ : queue_).pop_front();
      t.result.tag = op.tag;
      t.result.key = op.key;
      t.result.error = t.error;
      written_->push(std::move(t.result));
      if (clearing && !t.answered) {
        set_available(false, t.error);
        for (; !clears_.empty(); clears_.pop_front())
          written_->push({clears_.front().tag, clears_.front().key, false, 0, false, "", t.error});
      }
    } else {
      queue_.front().unsure = op.unsure;
      if (!t.answered) set_available(false, t.error);
      if (!pause(lock, config_.retry_ms)) return;
    }
  }
}

DirectoryStore::Try DirectoryStore::write(Op& op) {
  if (op.unsure) return write_again(op);
  Try t;
  uint64_t rev = 0;
  const char* key = op.key.c_str();
  int len = static_cast<int>(op.value.size());
  natsStatus s = op.swap ? kvStore_Update(&rev, kv_, key, op.value.data(), len, op.last_revision)
                         : kvStore_Put(&rev, kv_, key, op.value.data(), len);
  if (s != NATS_OK) t.error = nats_error(s);
  // NATS_ERR is the bucket's answer (a stale revision, for one); the
  // others mean no answer came.
  t.answered = s == NATS_OK || (op.swap && s == NATS_ERR);
  t.settled = s == NATS_OK || op.swap;
  t.result.ok = s == NATS_OK;
  t.result.revision = rev;
  // Nobody took a request that met no responders; any other may be applied.
  if (!t.settled && s != NATS_NO_RESPONDERS) op.unsure = true;
  return t;
}

DirectoryStore::Try DirectoryStore::write_again(Op& op) {
  // A read is answered by any server that has the bucket, majority or not,
  // and perhaps from behind: it decides what to write, never whether the
  // bucket takes writes.
  Try t;
  kvEntry* e = nullptr;
  natsStatus s = kvStore_Get(&e, kv_, op.key.c_str());
  if (s != NATS_OK && s != NATS_NOT_FOUND) {
    t.error = nats_error(s);
    return t;
  }
  bool found = e != nullptr;
  std::string value;
  uint64_t at = 0;
  if (found) {
    const char* v = static_cast<const char*>(kvEntry_Value(e));
    value.assign(v ? v : "", static_cast<size_t>(kvEntry_ValueLen(e)));
    at = kvEntry_Revision(e);
    kvEntry_Destroy(e);
  }
  if (found && !value.empty() && value != op.value && at > op.last_revision) {
    // Another holder, written after what the claim was made over.
    t.settled = t.result.superseded = true;
    t.result.value = std::move(value);
    t.result.revision = at;
    return t;
  }
  // Nobody, what was known when the put was asked for, or the earlier try
  // itself: written (again) only over that very revision.
  uint64_t rev = 0;
  const char* key = op.key.c_str();
  int len = static_cast<int>(op.value.size());
  s = found ? kvStore_Update(&rev, kv_, key, op.value.data(), len, at)
            : kvStore_Create(&rev, kv_, key, op.value.data(), len);
  t.answered = s == NATS_OK || s == NATS_ERR;
  if (s == NATS_OK) {
    t.settled = t.result.ok = true;
    t.result.revision = rev;
  } else {
    t.error = nats_error(s);  // overtaken or unanswered: read back next time
  }
  return t;
}

void DirectoryStore::watch_loop() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stopping_ || kv_; });
  while (!stopping_) {
    kvWatchOptions o;
    kvWatchOptions_Init(&o);
    kvWatcher* w = nullptr;
    lock.unlock();
    natsStatus s = kvStore_WatchAll(&w, kv_, &o);
    lock.lock();
    if (s != NATS_OK) {
      if (!pause(lock, config_.retry_ms)) return;
      continue;
    }
    watcher_ = w;
    if (stopping_) kvWatcher_Stop(w);
    lock.unlock();
    for (;;) {
      kvEntry* e = nullptr;
      s = kvWatcher_Next(&e, w, WATCH_WAIT_MS);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) break;  // stopped, or the watch failed
      StoreEntry entry;
      if (!e) {
        entry.caught_up = true;
      } else {
        entry.key = kvEntry_Key(e);
        const char* v = static_cast<const char*>(kvEntry_Value(e));
        entry.value.assign(v ? v : "", static_cast<size_t>(kvEntry_ValueLen(e)));
        entry.revision = kvEntry_Revision(e);
        entry.deleted = kvEntry_Operation(e) != kvOp_Put;
        kvEntry_Destroy(e);
      }
      entries_->push(std::move(entry));
    }
    lock.lock();
    watcher_ = nullptr;
    kvWatcher_Destroy(w);
    // A fresh watch delivers every current value again; the directory
    // takes only what is newer than it holds.
    if (!stopping_ && !pause(lock, config_.retry_ms)) return;
  }
}

}  // namespace cluster
}  // namespace veskhub
