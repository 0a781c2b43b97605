// A table's read gate held for a scope.
#pragma once

namespace rovel::db {

// Takes owner's read gate (AcquireRead) and gives it back (ReleaseRead)
// when it goes, also when the scope is left by an exception: a gate left
// taken holds a drop of the table for ever. False when the gate was closed.
template <typename Owner>
class ReadGateHold {
 public:
  explicit ReadGateHold(Owner& owner) : owner_(owner.AcquireRead() ? &owner : nullptr) {}
  ~ReadGateHold() {
    if (owner_ != nullptr) owner_->ReleaseRead();
  }
  ReadGateHold(const ReadGateHold&) = delete;
  ReadGateHold& operator=(const ReadGateHold&) = delete;
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  Owner* owner_;
};

}  // namespace rovel::db
