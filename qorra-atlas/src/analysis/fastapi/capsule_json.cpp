// Writing the truth capsule and the router topology as JSON documents.
#include "qorra_atlas/analysis/fastapi_json.hpp"

#include "qorra_atlas/span_json.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::analysis {
namespace {

using nlohmann::json;

// Collects texts into JSON and remembers the first one that is not valid
// UTF-8 (the document could not be handed on faithfully).
class Writer {
 public:
  // Only the first invalid string is recorded, and later ones leave error_ unchanged. The value is
  // still returned either way, so the whole document gets built and finish() reports the failure
  // at the end.
  json text(const std::string& value) {
    if (!error_ && !qorra_core::is_valid_utf8(value)) error_ = "string contains invalid UTF-8 characters";
    return value;
  }
  // An absent optional becomes JSON null rather than an empty string, and nothing is checked for
  // it.
  json text(const std::optional<std::string>& value) { return value ? text(*value) : json(nullptr); }
  json texts(const std::vector<std::string>& values) {
    json out = json::array();
    for (const auto& v : values) out.push_back(text(v));
    return out;
  }

  // Only the string members go through text() and its UTF-8 check; the two line numbers are
  // written as plain JSON numbers.
  json span(const EvidenceSpan& s) {
    json o = json::object();
    o["file_path"] = text(s.file_path);
    o["start_line"] = s.start_line;
    o["end_line"] = s.end_line;
    o["kind"] = text(s.kind);
    o["symbol"] = text(s.symbol);
    o["hash"] = text(s.hash);
    o["snippet"] = text(s.snippet);
    return o;
  }
  // Each item becomes an object holding its span and evidence list; serialize_score_field decides
  // how the score is added to that same object.
  json items(const std::vector<CapsuleItem>& list) {
    json out = json::array();
    for (const auto& item : list) {
      json o = json::object();
      o["span"] = span(item.span);
      o["evidence"] = texts(item.evidence);
      serialize_score_field(o, item.score);
      out.push_back(std::move(o));
    }
    return out;
  }

  json route(const RouteEntry& r) {
    json o = json::object();
    o["qualified_name"] = text(r.qualified_name);
    o["file_path"] = text(r.file_path);
    o["http_methods"] = texts(r.http_methods);
    o["route_path"] = text(r.route_path);
    o["router_prefix"] = text(r.router_prefix);
    return o;
  }
  json routes(const std::vector<RouteEntry>& list) {
    json out = json::array();
    for (const auto& r : list) out.push_back(route(r));
    return out;
  }

  // finish() must come after every text() call on this writer, since a string checked later could
  // not change the result. On error the built document is dropped and only the message is
  // returned.
  std::expected<json, std::string> finish(json value) {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  std::optional<std::string> error_;
};

}  // namespace

std::expected<json, std::string> truth_capsule_to_json(const TruthCapsule& c) {
  Writer w;
  // nlohmann::json's default object type keeps keys sorted, so the output lists keys
  // alphabetically, not in the order they are assigned here.
  json doc = json::object();
  doc["capsule_id"] = w.text(c.capsule_id);
  doc["resolved_by"] = w.text(c.resolved_by);
  doc["mode"] = w.text(c.mode);
  // Booleans and the stats counters are copied as they are; only strings can make the result fail.
  doc["strict"] = c.strict;
  doc["is_partial"] = c.is_partial;

  json endpoint = json::object();
  endpoint["method"] = w.text(c.endpoint.method);
  endpoint["path_template"] = w.text(c.endpoint.path_template);
  endpoint["operation_id"] = w.text(c.endpoint.operation_id);
  endpoint["handler_qualified_name"] = w.text(c.endpoint.handler_qualified_name);
  doc["endpoint"] = std::move(endpoint);

  const CapsuleGroups& g = c.groups;
  json groups = json::object();
  // All eight groups are always present, and an empty group is written as [] rather than being
  // left out.
  groups["route_wiring"] = w.items(g.route_wiring);
  groups["handler"] = w.items(g.handler);
  groups["dependencies"] = w.items(g.dependencies);
  groups["middleware"] = w.items(g.middleware);
  groups["exceptions"] = w.items(g.exceptions);
  groups["schemas"] = w.items(g.schemas);
  groups["call_slice"] = w.items(g.call_slice);
  groups["tests"] = w.items(g.tests);
  doc["groups"] = std::move(groups);

  // The unresolved list is always written, even when empty, and each entry carries the same three
  // string fields.
  json unresolved = json::array();
  for (const auto& e : c.unresolved) {
    json o = json::object();
    o["kind"] = w.text(e.kind);
    o["detail"] = w.text(e.detail);
    o["location"] = w.text(e.location);
    unresolved.push_back(std::move(o));
  }
  doc["unresolved"] = std::move(unresolved);

  json stats = json::object();
  stats["elapsed_ms"] = c.stats.elapsed_ms;
  stats["db_queries"] = c.stats.db_queries;
  stats["files_read"] = c.stats.files_read;
  stats["files_parsed"] = c.stats.files_parsed;
  stats["cache_hit"] = c.stats.cache_hit;
  doc["stats"] = std::move(stats);
  return w.finish(std::move(doc));
}

// Routers are written in the order the topology holds them, each with its name, prefix, modules,
// includes, endpoints and app flag.
std::expected<json, std::string> router_topology_to_json(const RouterTopology& topology) {
  Writer w;
  json routers = json::array();
  for (const auto& r : topology.routers) {
    json o = json::object();
    o["name"] = w.text(r.name);
    o["prefix"] = w.text(r.prefix);
    o["modules"] = w.texts(r.modules);
    o["includes"] = w.texts(r.includes);
    o["endpoints"] = w.routes(r.endpoints);
    o["is_app"] = r.is_app;
    routers.push_back(std::move(o));
  }
  json doc = json::object();
  doc["routers"] = std::move(routers);
  // build_router_topology puts each route of the app router both here and in that router's
  // endpoints, so such a route is written twice.
  doc["direct_app_routes"] = w.routes(topology.direct_app_routes);
  return w.finish(std::move(doc));
}

}  // namespace qorra_atlas::analysis
