// The texts of the truth capsule and the router topology side by side:
// error messages, evidence labels, item and edge kinds, log events.
#pragma once

namespace qorra_atlas::analysis::capsule_texts {

inline constexpr const char* kLogTarget = "qorra_atlas";

// Request and resolution failures ({} placeholders are fmt fields).
inline constexpr const char* kUnsupportedMode = "Unsupported Truth Capsule mode '{}'; only 'static' is implemented";
inline constexpr const char* kNoEndpoints = "No FastAPI endpoint artifacts found in Atlas index";
inline constexpr const char* kHandlerNotFound =
    "Handler qualified name '{}' did not resolve to a FastAPI endpoint";
inline constexpr const char* kNeedTarget =
    "Truth Capsule request must provide either handler_qualified_name or (method, path)";
inline constexpr const char* kNoMatch = "No FastAPI endpoint matched method='{}' and path='{}'";
inline constexpr const char* kBelowThreshold = "Best route score {} below threshold for method='{}', path='{}'";
inline constexpr const char* kAmbiguous =
    "Ambiguous route for method='{}', path='{}'. Multiple endpoints share the best score; use "
    "handler_qualified_name.";
inline constexpr const char* kStrictFailed =
    "Truth Capsule strict mode failed: {} unresolved structural edges (dependencies/schemas/router). Use "
    "strict=false for a partial capsule.";

inline constexpr const char* kStaticMode = "static";
inline constexpr const char* kResolvedByHandler = "handler_qualified_name";
inline constexpr const char* kResolvedByMethodPath = "method_path";
inline constexpr const char* kCapsuleIdPrefix = "fastapi_capsule:";

// Item kinds and their evidence labels.
inline constexpr const char* kItemHandler = "handler";
inline constexpr const char* kItemDependency = "dependency";
inline constexpr const char* kItemMiddleware = "middleware";
inline constexpr const char* kItemException = "exception";
inline constexpr const char* kItemModel = "model";
inline constexpr const char* kItemCallSlice = "call_slice";
inline constexpr const char* kEvidenceDef = "ast:def";
inline constexpr const char* kEvidenceDepends = "ast:depends";
inline constexpr const char* kEvidenceMiddleware = "ast:middleware";
inline constexpr const char* kEvidenceCalls = "graph:calls";

// Unresolved edge kinds; the first three are structural.
inline constexpr const char* kEdgeDependency = "dependency_edge";
inline constexpr const char* kEdgeSchema = "schema_edge";
inline constexpr const char* kEdgeRouterOrigin = "router_origin";
inline constexpr const char* kEdgeException = "exception_edge";
inline constexpr const char* kEdgeCall = "call_edge";

inline constexpr const char* kMiddlewareTag = "fastapi_middleware";
inline constexpr const char* kExceptionHandlerMark = "exception_handler";

// Router topology (its walk's log events are the driver's kTopologyWalkEvents).
inline constexpr const char* kRouterApp = "app";
inline constexpr const char* kRouterUnscoped = "unscoped";

}  // namespace qorra_atlas::analysis::capsule_texts
