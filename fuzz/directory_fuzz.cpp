// Entries of the cluster's directory bucket, as another node (or anyone who
// can write to the bucket) may have written them. Every key and value that
// is accepted must read back to exactly its own bytes, and the directory
// must never report a holder that a refused entry named.
//
// Input: records of [flags][key length][key][value length][value]; flags
// bit 0 marks a delete, the rest step the revision (so that it also goes
// backwards).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "directory.h"

using namespace veskhub::cluster;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClusterDirectory dir("00000001");
  auto now = ClusterDirectory::Clock::now();
  uint64_t revision = 100;
  size_t at = 0;
  auto take = [&](std::string* out) {
    if (at >= size) return false;
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    out->assign(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return true;
  };
  while (at < size) {
    uint8_t flags = data[at++];
    std::string key, value;
    if (!take(&key) || !take(&value)) break;
    revision += static_cast<uint64_t>(flags >> 1) - 32;

    DirectoryKey k;
    bool key_ok = parse_directory_key(key, &k);
    if (key_ok) {
      std::string again =
          k.kind == DirectoryKey::Kind::Id ? id_key(k.hub, k.id) : endpoint_key(k.hub, k.endpoint);
      if (again != key) abort();
    }
    Holder h;
    bool value_ok = parse_holder_value(value, &h);
    if (value_ok && holder_value(h) != value) abort();

    DirectoryChange change;
    bool changed = dir.apply(key, value, revision, flags & 1, now, &change);
    if (changed && (!key_ok || (!(flags & 1) && !value.empty() && !value_ok))) abort();
    if (changed && change.has && !(change.after == h)) abort();
  }
  dir.endpoints(now);
  return 0;
}
