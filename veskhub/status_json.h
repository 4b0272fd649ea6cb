#ifndef VESKHUB_STATUS_JSON_H
#define VESKHUB_STATUS_JSON_H

#include <string>

#include <nlohmann/json.hpp>

#include "statusfacts.h"

namespace veskhub {

/// A name as the documents carry it: {"text": display form, "hex": the
/// bytes, "utf8": whether the text is the name itself}.
nlohmann::json name_json(const std::string& name);

/// One endpoint as /status.json lists it (within its hub), and, `with_hub`,
/// as a join event carries it. Only the drop causes that happened.
nlohmann::json endpoint_json(const EndpointView& e, bool with_hub);

/// The hub-wide counters: in the document and in every tick event.
nlohmann::json totals_json(const StatusFacts& f);

/// What a node of a cluster knows of it: in the document and in every
/// tick event.
nlohmann::json cluster_json(const ClusterFacts& c);

/// The whole document served as /status.json. Hubs sorted by name,
/// endpoints within each by name, so that the page stays in place. On a
/// node of a cluster, "node" names this node, "cluster" tells what it knows
/// of the others, and each hub lists the endpoints other nodes hold after
/// its own, with their node and without counters (those are kept where the
/// endpoint is); on a single hub "node" is null and "cluster" absent.
nlohmann::json status_document(const StatusFacts& f);

/// Serialised on one line; never throws, whatever bytes a name holds.
std::string json_text(const nlohmann::json& doc);

}  // namespace veskhub

#endif
