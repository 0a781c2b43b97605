// Column copies of the filled part of active row segments, held in memory
// for the grouped and counting passes. An active segment still takes writes,
// so it is never converted; read record by record, the rows of a table's
// active segments took most of a grouped pass over a converted table though
// they were a small part of its rows. A copy covers the frames below the fill
// mark it was built at, which never change; the passes read the frames after
// it as records, as they read every frame no row of a copy maps to. A copy is
// rebuilt once its segment has grown by an eighth past it, and dropped when
// the segment is gone, has sealed or has a columnar form of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rovel::collections {

class Collection;
struct SegWindow;
struct colSegment;

// Whether a pass over w may read it through an active copy: an active row
// window large enough to be worth one, in a table whose columns may answer.
bool activeCopyFits(const Collection& c, const SegWindow& w);

// Whether a pass should read w through a copy (held, or to be built by
// activeCopyOf) rather than as records: false also while another pass
// builds one, and after a build failed at about w's fill.
bool activeCopyWanted(const Collection& c, const SegWindow& w);

// The copy to read w through at w's snapshot (all its rows below w's fill
// mark), built on the caller's thread when none is held or the held one has
// fallen behind; null: read w as records.
std::shared_ptr<const colSegment> activeCopyOf(const Collection& c, const SegWindow& w);

// The copies held, for tests.
std::size_t activeCopiesHeld();

}  // namespace rovel::collections
