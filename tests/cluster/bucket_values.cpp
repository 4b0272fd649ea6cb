/*
 * Reads a NATS key-value bucket into a map over a short-lived connection, and counts the entries
 * whose value starts with a node's prefix. The count repeats the whole read when it fails,
 * connection included.
 */
#include "bucket_values.h"

#include <nats/nats.h>

namespace clustertest {

bool bucket_values(const std::string& url, const std::string& bucket,
                   std::map<std::string, std::string>* out, std::string* err) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  kvKeysList keys = {nullptr, 0};
  out->clear();
  natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
  if (s == NATS_OK) s = js_KeyValue(&kv, js, bucket.c_str());
  if (s == NATS_OK) s = kvStore_Keys(&keys, kv, nullptr);
  if (s == NATS_NOT_FOUND) s = NATS_OK;  // no keys
  for (int i = 0; s == NATS_OK && i < keys.Count; ++i) {
    kvEntry* e = nullptr;
    natsStatus g = kvStore_Get(&e, kv, keys.Keys[i]);
    // A key can be deleted between the listing and this read; it is skipped and s stays NATS_OK.
    if (g == NATS_NOT_FOUND) continue;
    s = g;
    if (s != NATS_OK) break;
    const char* v = static_cast<const char*>(kvEntry_Value(e));
    std::string value(v ? v : "", static_cast<size_t>(kvEntry_ValueLen(e)));
    if (!value.empty()) (*out)[keys.Keys[i]] = value;
    kvEntry_Destroy(e);
  }
  if (s != NATS_OK) *err = natsStatus_GetText(s);
  // Reached on failure too, with handles not yet opened still null; the connection goes last,
  // after what was made from it.
  kvKeysList_Destroy(&keys);
  kvStore_Destroy(kv);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return s == NATS_OK;
}

int entries_held_by(const std::string& url, const std::string& bucket, const std::string& node) {
  std::map<std::string, std::string> values;
  std::string err;
  // A read is a few requests to the servers, each of which a loaded
  // machine can let time out: what is counted is the bucket, not them.
  bool read = false;
  for (int tries = 0; tries < 5 && !(read = bucket_values(url, bucket, &values, &err)); ++tries)
    nats_Sleep(500);
  if (!read) return -1;
  int n = 0;
  // Matches only at position 0, slash included: node "ab" counts "ab/7" but not "abc/7".
  for (const auto& v : values) n += v.second.rfind(node + "/", 0) == 0;
  return n;
}

}  // namespace clustertest
