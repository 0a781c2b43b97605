// The join plan a join request carries: the sides, conditions, equality keys,
// band windows and limits of a JoinSpec, laid out by a layout byte
// (bit 0: the chain form, whose steps replace the second side; bit 1: every
// band list is present). The row, wire-form, explain and joined-aggregate
// operations all carry it; both sides read and write it through here.
//
// Pure functions, safe from any thread; a reader belongs to its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rovel/db/join/join_spec.h"
#include "rovel/dbrpc/frame.h"

namespace rovel::dbrpc {

inline constexpr uint8_t kJoinLayoutChain = 1;
inline constexpr uint8_t kJoinLayoutBands = 2;
// Bounds of a plan the server reads.
inline constexpr uint32_t kMaxJoinBands = 16;
inline constexpr int32_t kMaxJoinSteps = 15;

// A join or joined-aggregate JoinSpec with its limits. MaxHashBytes
// does not travel.
struct JoinRequest {
  db::JoinSpec Spec;
  db::JoinLimits Limits;
};

void putJoinSide(std::string& buf, const db::JoinSide& side);
void putJoinBands(std::string& buf, const std::vector<db::JoinBand>& bands);
// Appends the plan laid out by layout; every i32 field is the value's low 32 bits.
void appendJoinPlan(std::string& buf, uint8_t layout, const JoinRequest& req);

// Reads a plan laid out by layout; nullopt when a read ran short or a bound
// was broken (more than 16 bands in a list, a chain of no or more than 15
// steps, an open-flags byte above 3). List counts are bounded by the bytes
// left before anything is sized by them: a list that runs out is a short
// frame, never a shorter list.
std::optional<JoinRequest> readJoinRequest(reader& r, uint8_t layout);

// The layout byte of a JoinSpec's shape.
uint8_t joinLayoutOf(const db::JoinSpec& spec);
bool joinHasBands(const db::JoinSpec& spec);

}  // namespace rovel::dbrpc
