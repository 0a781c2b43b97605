// Test helper: a meta record of schedule_meta as a writer would store it, with
// or without an adoption token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rovel/record.h"

namespace schedule::metatest {

inline std::shared_ptr<rovel::Rovel> metaWith(std::optional<std::string> token, int64_t createdAt = 1700000000) {
  auto r = rovel::Rovel::New();
  r->InsertAttr("ScheduleFormat", 1);
  r->InsertAttrString("Table", "schedules");
  if (token) r->InsertAttrString("AdoptionToken", *token);
  if (createdAt != 0) r->InsertAttr("CreatedAt", createdAt);
  return r;
}

}  // namespace schedule::metatest
