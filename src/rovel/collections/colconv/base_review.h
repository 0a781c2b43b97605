// The derivation of a table's base schema with its required attributes and
// hot fields, as the columnar mode installs, reviews and rebuilds it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/tuning/base_schema.h"

namespace rovel::collections {

class Collection;

// The derivation options of c: presence 0.9, integer fit 0.95, the
// required ids, the computed-kind function and the exclusion of attributes
// sealed at rest; with the id-to-name table of the required attributes.
std::pair<baseSchemaOptions, std::map<std::uint32_t, std::string>> baseSchemaOpts(Collection& c);

struct derivedSchema {
  schemaRef schema;
  std::vector<int> hot;
  std::vector<requireSkip> reports;
};
// Derives a schema from samples (interned ids): the fields, the skipped
// required attributes (published as c's report), up to hotTopN hot int or
// real fields by read demand (ties by field order), whose int widths are
// then fitted to 0.999 of the sampled values. Nullopt without samples or
// when no field comes out.
std::optional<derivedSchema> deriveSchemaFrom(Collection& c, const std::vector<std::string_view>& samples,
                                              std::int64_t hotTopN);

// The hot fields among s's int and real fields: those with the most read
// demand first, ties by field order, at most most of them.
std::vector<int> chooseHotByDemand(const Collection& c, const adSchema& s, std::int64_t most);

}  // namespace rovel::collections
