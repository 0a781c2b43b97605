// The private-attribute checks of a join request and the texts they read:
// every expression of the JoinSpec, the aliases of its sides, and the
// tables and constraints a join's query-log entry names.
#pragma once

#include <string>
#include <vector>

#include "rovel/db/join/join_spec.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/value.h"

namespace rovel::dbrpc {

// Every expression text of the JoinSpec: the sides' constraints, conditions,
// post-filters, equality keys, then per step its constraint, conditions,
// keys and bands, then the top-level bands.
std::vector<std::string> joinExprs(const db::JoinSpec& spec);
// Left's alias (even empty), Right's when set, each step's.
std::vector<std::string> joinAliases(const db::JoinSpec& spec);
std::string joinTables(const db::JoinSpec& spec);
std::string joinLogConstraint(const db::JoinSpec& spec);

// The alias check: each text compiled with the join's aliases; an attribute
// reached through an alias that is private is refused ("... in a join
// condition"). A text whose alias references cannot all be told from its
// compiled form is refused too, so that no reference escapes the check; a
// text that does not compile is left to the engine.
bool refusePrivateAliasExprs(uint64_t id, const std::vector<std::string>& aliases,
                             const std::vector<std::string>& texts, bool includePrivate, const FrameWriter& w);
// Every check of a join request for a connection without the right: the
// constraint check of each text, then the alias check.
bool refusePrivateJoin(collections::QueryPhases* phases, uint64_t id, const db::JoinSpec& spec, bool includePrivate,
                       const FrameWriter& w);
// A joined record's text; without includePrivate, private attributes are left
// out of each side's record too.
std::string joinedRowText(const RovelPtr& row, bool includePrivate);
// Whether the catalogue serves the shape the layout byte names.
bool joinCatalogServes(const CatalogJoins& joins, uint8_t layout);

}  // namespace rovel::dbrpc
