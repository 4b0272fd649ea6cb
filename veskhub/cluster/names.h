#ifndef VESKHUB_CLUSTER_NAMES_H
#define VESKHUB_CLUSTER_NAMES_H

#include <cstdint>
#include <string>

#include "hubmessage.h"

// Where hub nodes meet on NATS: the subjects they publish on and the keys of
// the directory bucket. Hub and endpoint names are arbitrary bytes, and the
// NATS client puts a subject on the wire as it stands: a space would split
// it and `*` or `>` would match other hubs. So a name enters a subject or a
// key only as a token of lower-case hex digits.

namespace veskhub {
namespace cluster {

/// The bucket that holds who owns each calculator ID and endpoint name.
constexpr const char* DIRECTORY_BUCKET = "vesk_dir";

/// Every node says it is alive here, once a second.
constexpr const char* HEARTBEAT_SUBJECT = "vesk.hb";

/// `x` and the name's bytes in lower-case hex; the `x` keeps the empty
/// endpoint name a valid token.
std::string name_token(const std::string& name);
/// The same, appended to *out.
void append_name_token(std::string* out, const std::string& name);

/// The name a token stands for; false for anything name_token does not make.
bool parse_name_token(const std::string& token, std::string* name);

/// Where a frame or broadcast came from: the node, its connection serial
/// there, a revision that the sender's claim is known to be at or after,
/// the message's place in what the node sent to the same receiver(s), and
/// the endpoint's name. A receiver learns the sender's place from it, and
/// counts what went missing on the way from the gaps in `seq`.
struct FrameOrigin {
  std::string node;
  uint64_t conn = 0;
  uint64_t floor = 0;
  uint64_t seq = 0;
  std::string endpoint;
};

/// A decimal number without sign or leading zeros, as std::to_string
/// writes it; false for anything else or more than 19 digits.
bool parse_decimal(const std::string& text, uint64_t* out);

/// Frames for endpoints of hub `hub` on node `node`, from `origin`.
std::string node_subject(const std::string& node, const std::string& hub,
                         const FrameOrigin& origin);
/// Every frame for node `node`: what it subscribes to.
std::string node_wildcard(const std::string& node);
/// Broadcasts within hub `hub` from `origin`, and all of them.
std::string broadcast_subject(const std::string& hub, const FrameOrigin& origin);
std::string broadcast_wildcard(const std::string& hub);
/// Either subject (a frame's for `node`, a broadcast's when it is null)
/// written into *out, whose storage is reused, from the tokens of the hub's
/// and of the origin's endpoint name made beforehand: what a node does for
/// every message it sends. `origin.endpoint` is not read.
void write_frame_subject(std::string* out, const std::string* node, const std::string& hub_token,
                         const FrameOrigin& origin, const std::string& endpoint_token);

/// What a frame's or broadcast's subject says.
struct FrameSubject {
  bool broadcast = false;
  std::string node;  // the receiving node, for a frame
  std::string hub;
  FrameOrigin origin;
};
/// False for a subject that no node publishes on.
bool parse_frame_subject(const std::string& subject, FrameSubject* out);

/// Directory keys: who holds calculator `id` in `hub`, and endpoint `name`.
std::string id_key(const std::string& hub, CalcKey id);
std::string endpoint_key(const std::string& hub, const std::string& name);

/// What a directory key names.
struct DirectoryKey {
  enum class Kind { Id, Endpoint } kind = Kind::Id;
  std::string hub;
  CalcKey id = 0;        // for Kind::Id
  std::string endpoint;  // for Kind::Endpoint
};

/// Reads a key of the bucket; false for a key that no node writes.
bool parse_directory_key(const std::string& key, DirectoryKey* out);

/// A fresh identity for this run of a node: eight random hex digits, so that
/// a restarted node never inherits what its previous run claimed.
std::string make_node_id();

/// True for what make_node_id makes (and nothing that could break a subject).
bool valid_node_id(const std::string& id);

}  // namespace cluster
}  // namespace veskhub

#endif
