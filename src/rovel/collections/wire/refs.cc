/*
 * Walks the bytes of one encoded node and gathers the attributes it refers to, building no tree.
 * The public functions differ in how they set up a Walker: which lists it fills, how nested record
 * keys are skipped, and whether calls that read a whole record stop it. The walker calls itself
 * for child nodes and record bodies, and all levels share one cursor, so a node must be consumed
 * to its last byte before its sibling can be read.
 */
#include "rovel/collections/wire/refs.h"

#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::wire {

namespace {

using internal::Cursor;

// One walk; ids and names go to whichever lists are given. Recursion is bounded
// by the nesting limit.
struct Walker {
  Cursor c;
  std::vector<uint32_t>* ids = nullptr;
  std::vector<std::string_view>* names = nullptr;
  NodeRefs* exact = nullptr;  // set for the exact collector
  WholeRecordFn wholeRecord;

  // Takes scope 0, which has no prefix, and 1, MY.; a reference such as TARGET.b, scope 2, is read
  // past but not collected.
  static bool InScope(uint8_t scope) { return scope <= 1; }

  bool kids(uint64_t n, int d) {
    // n comes from the input, but every child takes at least its tag byte, so an oversized count
    // ends at the first read past the end.
    for (uint64_t i = 0; i < n; ++i) {
      if (!node(d)) return false;
    }
    return true;
  }

  bool node(int depth) {
    if (depth > kMaxDepth) {
      c.ok = false;
      return false;
    }
    const uint8_t tag = c.byteAt();
    if (!c.ok) return false;
    const int d = depth + 1;
    switch (tag) {
      case TagUndefined:
      case TagError:
      case TagFalse:
      case TagTrue:
        return true;
      case TagInt:
        c.uvarint();
        return c.ok;
      case TagReal:
        c.skip(8);
        return c.ok;
      case TagString:
        c.readNameBytes();
        return c.ok;
      case TagAttrRefID: {
        const uint8_t scope = c.byteAt();
        const uint32_t id = c.id32();
        // A failed id32 returns 0, which is also a real id, so ok must be tested before the push.
        if (c.ok && ids != nullptr && InScope(scope)) ids->push_back(id);
        return c.ok;
      }
      case TagAttrRefName: {
        const uint8_t scope = c.byteAt();
        const std::string_view name = c.readNameBytes();
        if (c.ok && names != nullptr && InScope(scope)) names->push_back(name);
        return c.ok;
      }
      case TagBinOp:
        c.byteAt();
        return c.ok && kids(2, d);
      case TagUnOp:
        c.byteAt();
        return c.ok && kids(1, d);
      case TagBinOpText:
        c.readNameBytes();
        return c.ok && kids(2, d);
      case TagUnOpText:
        c.readNameBytes();
        return c.ok && kids(1, d);
      case TagList: {
        const uint64_t n = c.uvarint();
        return c.ok && kids(n, d);
      }
      case TagRecord:
        return adBody(d);
      case TagCallID: {
        const uint32_t id = c.id32();
        if (!c.ok) return false;
        // Stops with c.ok still true: nothing is malformed, yet the call may read attributes it
        // does not name, so the result cannot be exact.
        if (exact != nullptr && wholeRecord && wholeRecord(id)) return false;
        const uint64_t n = c.uvarint();
        return c.ok && kids(n, d);
      }
      case TagCallName: {
        const std::string_view fn = c.readNameBytes();
        if (!c.ok) return false;
        if (exact != nullptr && (FoldEqualBytes(fn, "eval") || FoldEqualBytes(fn, "textmatchall"))) {
          return false;
        }
        const uint64_t n = c.uvarint();
        return c.ok && kids(n, d);
      }
      case TagCond:
        return kids(3, d);
      case TagElvis:
      case TagSubscript:
        return kids(2, d);
      case TagParen:
        return kids(1, d);
      case TagSelectID: {
        if (!node(d)) return false;
        const uint32_t id = c.id32();
        if (c.ok && ids != nullptr) ids->push_back(id);
        return c.ok;
      }
      case TagSelectName: {
        if (!node(d)) return false;
        const std::string_view name = c.readNameBytes();
        if (c.ok && names != nullptr) names->push_back(name);
        return c.ok;
      }
      case TagSealed:
        c.readNameBytes();
        c.readNameBytes();
        // The walk goes on and can still return true, so a caller wanting every reference must
        // look at Sealed as well.
        if (exact != nullptr) exact->Sealed = true;
        return c.ok;
      default:
        c.ok = false;
        return false;
    }
  }

  bool adBody(int depth) {
    if (depth > kMaxDepth) {
      c.ok = false;
      return false;
    }
    const uint64_t hot = c.uvarint();
    for (uint64_t i = 0; i < hot && c.ok; ++i) {
      c.uvarint();
      c.uvarint();
    }
    const uint64_t n = c.uvarint();
    for (uint64_t i = 0; i < n && c.ok; ++i) {
      // Keys are definitions, not reads: [ q = r ] yields r alone.
      c.skipKey();
      if (!c.ok || !node(depth)) return false;
    }
    return c.ok;
  }
};

}  // namespace

void AppendNodeRefIDs(std::string_view node, std::vector<uint32_t>& dst) {
  Walker w{Cursor{node, 0, true, false}, &dst, nullptr, nullptr, {}};
  (void)w.node(0);
}

void AppendNodeRefNames(std::string_view node, std::vector<std::string_view>& dst) {
  Walker w{Cursor{node, 0, true, true}, nullptr, &dst, nullptr, {}};
  (void)w.node(0);
}

bool AppendNodeRefsExact(std::string_view node, bool inlineKeys, NodeRefs& refs,
                         WholeRecordFn wholeRecord) {
  // Both lists are given because each reference's tag says whether an id or a name follows;
  // inlineKeys governs record keys alone.
  Walker w{Cursor{node, 0, true, inlineKeys}, &refs.IDs, &refs.Names, &refs, wholeRecord};
  return w.node(0) && w.c.ok;
}

}  // namespace rovel::wire
