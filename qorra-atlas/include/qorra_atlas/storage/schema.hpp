// The index database's schema at its current version.
//
// SCHEMA_SQL creates every table and index only when missing and adds each
// seed row only when missing, so running it on a database that already has
// the schema changes nothing. It runs at every open that finds a piece of
// it missing, as one write transaction, before the migration chain, which
// adds the columns that later versions gave existing tables.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorra_atlas::storage {

inline constexpr std::uint32_t CURRENT_SCHEMA_VERSION = 9;

extern const std::string_view SCHEMA_SQL;

// The pieces of SCHEMA_SQL that migration steps also create: each table
// with its indexes, exactly as the script defines them.
extern const std::string_view kImportsTableSql;
extern const std::string_view kCallsTableSql;
extern const std::string_view kPatternsTableSql;
extern const std::string_view kDomainsTableSql;
extern const std::string_view kEmbeddingsTableSql;

}  // namespace qorra_atlas::storage
