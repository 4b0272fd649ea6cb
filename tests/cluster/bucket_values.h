#ifndef VESK_TEST_BUCKET_VALUES_H
#define VESK_TEST_BUCKET_VALUES_H

#include <map>
#include <string>

namespace clustertest {

/// Every key of the key-value bucket `bucket` that holds a value, with the
/// value, read on a connection of its own to the NATS server at `url`.
/// False, with *err, when the bucket cannot be read.
bool bucket_values(const std::string& url, const std::string& bucket,
                   std::map<std::string, std::string>* out, std::string* err);

/// How many keys of `bucket`, read as bucket_values() does, name `node`
/// as their holder; -1 when the bucket cannot be read.
int entries_held_by(const std::string& url, const std::string& bucket, const std::string& node);

}  // namespace clustertest

#endif
