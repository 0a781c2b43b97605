// The catalogue operations of the database protocol: create, drop and list
// tables, archive tables, views and exporter definitions, append to and
// rotate archive tables, and keep each exporter's opaque state. Each is one
// step from the request to the catalogue and back; the catalogue's refusal
// texts are answered unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/dbrpc/catalog.h"

namespace rovel::dbrpc {

// The reply of a catalogue operation; none for any other operation.
std::optional<std::string> handleCatalogOp(Catalog& cat, Request& r);

// The JSON forms (unknown keys ignored, missing keys left zero).
base::Result<ArchiveConfig> decodeArchiveConfig(std::string_view text);
base::Result<ViewSpec> decodeViewSpec(std::string_view text);
base::Result<ExporterDef> decodeExporterDefRequest(std::string_view text);
base::Result<std::string> encodeExporterDefReply(const ExporterDef& def);

// Byte-order merge of sorted table and archive names; a table comes first on
// equal names.
std::vector<std::string> mergeTableNames(const std::vector<std::string>& tables,
                                         const std::vector<std::string>& archives);

}  // namespace rovel::dbrpc
