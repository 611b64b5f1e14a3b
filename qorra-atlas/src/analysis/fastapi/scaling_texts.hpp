// The scaling analysis's own texts, side by side: finding categories,
// messages (fmt patterns) and suggestions, and the insight keywords.
#pragma once

#include <array>
#include <string_view>

namespace qorra_atlas::analysis::scaling_texts {

// Each category string is the key of one finding kind; its message pattern's {} slots are filled
// in order by fmt, so the slot count fixes how many arguments the formatting code must pass. This
// one has a single slot, the endpoint name.
inline constexpr std::string_view kSyncHandler = "sync_handler";
inline constexpr std::string_view kSyncHandlerMessage =
    "Endpoint '{}' is synchronous; convert to async to improve scalability";
inline constexpr std::string_view kSyncHandlerSuggestion =
    "Use async HTTP handlers or move blocking work into background tasks";

inline constexpr std::string_view kThresholdSync = "threshold_sync_endpoints";
// Two slots: the actual count, then the limit.
inline constexpr std::string_view kThresholdSyncMessage = "Project has {} synchronous endpoints (max allowed: {})";
inline constexpr std::string_view kThresholdSyncSuggestion =
    "Convert synchronous handlers to async or delegate blocking work";

inline constexpr std::string_view kThresholdModule = "threshold_module_endpoints";
// Three slots: module, count, limit.
inline constexpr std::string_view kThresholdModuleMessage =
    "Module '{}' defines {} endpoints (max allowed per module: {})";
inline constexpr std::string_view kThresholdModuleSuggestion =
    "Consider splitting endpoints into feature-focused modules or routers";

inline constexpr std::string_view kThresholdRouter = "threshold_router_endpoints";
// Three slots: router name, count, limit.
inline constexpr std::string_view kThresholdRouterMessage =
    "Router '{}' exposes {} endpoints (max allowed per router: {})";
inline constexpr std::string_view kThresholdRouterSuggestion =
    "Break routers into smaller sub-routers to keep routing tables efficient";

inline constexpr std::string_view kResourceScope = "resource_scope";
// Four slots: function, scope, resource kind and the creating call; this category has no
// suggestion text here.
inline constexpr std::string_view kResourceScopeMessage =
    "Function '{}' (scope {}) creates resource kind '{}' via call '{}' which is outside allowed_scopes";

inline constexpr std::string_view kInlineResource = "inline_resource_in_endpoint";
// Three slots: endpoint, resource kind, call.
inline constexpr std::string_view kInlineResourceMessage =
    "Endpoint '{}' creates resource kind '{}' inline via call '{}' (consider moving creation into a dependency or "
    "background task)";

inline constexpr std::string_view kMissingYield = "resource_missing_yield";
// Two slots: function, resource kind.
inline constexpr std::string_view kMissingYieldMessage =
    "Function '{}' manages resource kind '{}' but does not use a yield-based pattern (consider FastAPI's yield "
    "dependencies)";

inline constexpr std::string_view kMissingLifespan = "missing_lifespan_for_resource";
// Three slots: module, resource kind and the name where it was first seen.
inline constexpr std::string_view kMissingLifespanMessage =
    "Module '{}' uses resource kind '{}' (first seen in '{}') but defines no FastAPI lifespan handlers "
    "(startup/shutdown)";

inline constexpr std::string_view kDirectAppRoute = "direct_app_route";
// Two slots: endpoint, module.
inline constexpr std::string_view kDirectAppRouteMessage =
    "Endpoint '{}' uses direct app routes in module '{}' (prefer APIRouter instances for scalable routing)";
// Refers to the policy field that the JSON policy writes as allowed_direct_route_modules.
inline constexpr std::string_view kDirectAppRouteSuggestion =
    "Move this endpoint to an APIRouter or explicitly allow this module in RouterRules.allowed_direct_route_modules";

inline constexpr std::string_view kModelFields = "model_max_fields";
// Three slots: model, field count, limit.
inline constexpr std::string_view kModelFieldsMessage = "Pydantic model '{}' has {} fields (max allowed: {})";
inline constexpr std::string_view kModelFieldsSuggestion =
    "Consider splitting the model into smaller sub-models or simplifying its schema";

inline constexpr std::string_view kModelValidators = "model_max_validators";
// Three slots: model, validator count, limit.
inline constexpr std::string_view kModelValidatorsMessage = "Pydantic model '{}' defines {} validators (max allowed: {})";
inline constexpr std::string_view kModelValidatorsSuggestion =
    "Reduce validator count by consolidating logic or moving heavy checks into services";

// These two messages have no category constant of their own in this header; each has two slots,
// the endpoint and the callee.
inline constexpr std::string_view kEndpointBlockingMessage =
    "Endpoint '{}' calls '{}' which matches a configured blocking_calls pattern";
inline constexpr std::string_view kEndpointCpuBoundMessage =
    "Endpoint '{}' calls '{}' which matches a configured cpu_bound_calls pattern";

inline constexpr std::string_view kBaseHttpMiddleware = "base_http_middleware";
// One slot, the class name.
inline constexpr std::string_view kBaseHttpMiddlewareMessage =
    "Class '{}' extends BaseHTTPMiddleware; prefer simpler function-based middleware or lighter wrappers for "
    "scalability";

inline constexpr std::string_view kMaxMiddlewareLayers = "max_middleware_layers";
// Two slots: layer count and limit.
inline constexpr std::string_view kMaxMiddlewareLayersMessage =
    "Project defines {} FastAPI middleware layers (max allowed: {})";

// Two slots: middleware, callee.
inline constexpr std::string_view kMiddlewareBlockingMessage =
    "Middleware '{}' calls '{}' which matches a configured blocking_calls pattern";

// Two slots: endpoint, heavy callee.
inline constexpr std::string_view kHeavyCallMessage =
    "Endpoint '{}' calls '{}' which matches a heavy_call_patterns entry but does not enqueue any configured job "
    "queue task";

// Base classes, tags and callees the rules look for.
inline constexpr std::string_view kBaseHttpMiddlewareBase = "BaseHTTPMiddleware";
// Base class names, tags and callee texts used as match targets, written exactly as they should
// appear.
inline constexpr std::string_view kBaseSettingsBase = "BaseSettings";
inline constexpr std::string_view kPydanticModelTag = "pydantic_model";
inline constexpr std::string_view kAppRouter = "app";
// Both capitalisations of the commit callee are listed as separate entries.
inline constexpr std::array<std::string_view, 2> kCommitCallees = {"session.commit", "Session.commit"};
inline constexpr std::string_view kCommitCategory = "commit";
inline constexpr std::string_view kDbQueryCategory = "db_query";
inline constexpr std::string_view kHttpException = "HTTPException";

// Keyword groups of the authentication wiring, sought in lower-cased texts.
inline constexpr std::array<std::string_view, 3> kSecurityKeywords = {"oauth2", "security", "auth"};
inline constexpr std::string_view kTokenKeyword = "token";  // for call texts only
inline constexpr std::string_view kJwtKeyword = "jwt";
// Three keywords, each searched on its own.
inline constexpr std::array<std::string_view, 3> kPermissionKeywords = {"permission", "authorize", "scope"};
inline constexpr std::string_view kExceptionHandlerKeyword = "exception_handler";
inline constexpr std::string_view kOauth2Keyword = "oauth2";
// This keyword contains kOauth2Keyword, so any text that holds the provider keyword also holds the
// plain one.
inline constexpr std::string_view kOauth2ProviderKeyword = "oauth2passwordbearer";
// The same word as the first entry of kPermissionKeywords, kept as a single value.
inline constexpr std::string_view kPermissionKeyword = "permission";

}  // namespace qorra_atlas::analysis::scaling_texts
