/*
 * Checks list columns from record to stored bytes and back. Small records are captured as rows,
 * built into encoded fields and read again as a ListColumn, and hand-made fields show which shapes
 * the reader refuses. Further tests read exception rows through a segment made in memory, replace
 * list values of remnants by placeholders and expand them again, and compare the stored sections
 * byte for byte. The fixed callbacks for names and ids keep no state, so each test stands alone
 * and builds its own blocks and segments.
 */
#include "rovel/collections/columnar/list_col.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/ast/ast.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/columnar/rem_dict.h"
#include "rovel/collections/format/codec.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using namespace coltest;

// Copies four bytes because a word in a field may lie at an unaligned offset. The caller must know
// that at + 4 bytes exist; nothing is checked here.
std::uint32_t U32(std::string_view b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Rows of one attribute (id 7) with the given value nodes; an empty node
// leaves the attribute out of that row.
std::vector<listRow> RowsOf(const std::vector<std::string>& vals) {
  std::vector<listRow> rows;
  for (const auto& v : vals) {
    // Attribute 1 is in each record, so a row without attribute 7 is still a proper record. As an
    // integer it gives rise to no column of its own: two such rows build nothing when no id is
    // known.
    attrs a{{1, NInt(1)}};
    if (!v.empty()) a.push_back({7, v});
    rows.push_back(captureListRow(Rec(a), 4));
  }
  return rows;
}

// Names any id, 7 as "L7", so no column is lost for want of a name.
const listNameFn kNames = [](std::uint32_t id) -> std::optional<std::string> { return "L" + std::to_string(id); };

// With known left empty, columns come only from lists the rows hold. An id in known gets a column
// even when no row holds a list of it.
blockLists Build(const std::vector<std::string>& vals, std::set<std::uint32_t> known = {}) {
  return buildBlockLists(RowsOf(vals), kNames, known);
}

struct readBack {
  listColumnRead r;
  vm::ListColumn lc;
  std::vector<std::string> scratch;
};
readBack Read(int n, std::string_view stream, int index = 0) {
  readBack rb;
  rb.r = listColumnRows(n, stream, index, rb.lc, rb.scratch);
  return rb;
}

// Keeps apart two results that are easy to confuse: 0 is a list without a defined element, which
// can join a column of any kind, while nullopt is a value that no list column can hold. Undefined
// elements do not count towards the kind, so true beside undefined is still a list of booleans.
TEST(ListKind, OfNodes) {
  struct tc {
    const char* name;
    std::string node;
    std::optional<std::uint8_t> want;
  } cases[] = {
      {"integers", NList({NInt(1), NInt(2)}), kFieldInt},
      {"reals", NList({NReal(1.5)}), kFieldReal},
      {"strings", NList({NStr("a")}), kFieldString},
      {"booleans", NList({NBool(true), NUndef()}), kFieldBool},
      {"empty", NList({}), 0},
      {"only undefined", NList({NUndef(), NUndef()}), 0},
      {"integers and reals", NList({NInt(1), NReal(2.5)}), std::nullopt},
      {"an error element", NList({NInt(1), NError()}), std::nullopt},
      {"not a list", NInt(3), std::nullopt},
      {"empty bytes", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listKind(c.node), c.want) << c.name;
}

// A field starts with two words, the element kind and the flags. Flag 4 says that no row has a
// list, and offsets and elements are then left out; flag 2 says that an exception bitmap is there.
TEST(BuildBlockLists, FieldShapes) {
  // A known attribute no row holds: integer, flags 4, 8 bytes.
  blockLists none = Build({"", ""}, {7});
  ASSERT_EQ(none.ids, std::vector<std::uint32_t>{7});
  EXPECT_EQ(none.names, std::vector<std::string>{"L7"});
  ASSERT_EQ(none.fields.size(), 8u);
  EXPECT_EQ(U32(none.fields, 0), 2u);
  EXPECT_EQ(U32(none.fields, 4), 4u);
  // Some rows hold it as no list: flags 6 and the exception bitmap.
  blockLists other = Build({NInt(5), "", NStr("x")}, {7});
  ASSERT_EQ(other.fields.size(), 9u);
  EXPECT_EQ(U32(other.fields, 4), 6u);
  // Rows 0 and 2 hold the attribute as something else, so bits 0 and 2 are set, 1 + 4 = 5. Row 1
  // lacks the attribute and is neither present nor an exception. One bitmap byte after the 8
  // header bytes makes the size 9.
  EXPECT_EQ(static_cast<std::uint8_t>(other.fields[8]), 0b101);
  // An empty list is present: flags 0, not 4.
  blockLists empty = Build({NList({})});
  EXPECT_EQ(U32(empty.fields, 4), 0u);
  auto rb = Read(1, empty.fields);
  ASSERT_TRUE(rb.r.ok);
  EXPECT_TRUE(rb.lc.Has(0));
  // Equal bounds alone would not tell an empty list from an absent one; the present bit does.
  EXPECT_EQ(rb.lc.Bounds(0), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  // Nothing to build.
  EXPECT_TRUE(Build({"", ""}).ids.empty());
}

TEST(BuildBlockLists, KindsAndExceptions) {
  // Three integer rows and three string rows: an integer column whose string
  // rows are exceptions; mixed lists are exceptions too.
  const std::string i3 = NList({NInt(1), NInt(2)});
  const std::string s3 = NList({NStr("a")});
  // Integers and strings have three rows each, and the tie goes to integers. Row 6 mixes kinds and
  // fits no column, while row 7 has no defined element and fits this one.
  blockLists b = Build({i3, s3, i3, s3, i3, s3, NList({NInt(1), NReal(2)}), NList({NUndef()})});
  ASSERT_EQ(b.ids.size(), 1u);
  EXPECT_EQ(U32(b.fields, 0), 2u);
  auto rb = Read(8, b.fields);
  ASSERT_TRUE(rb.r.ok);
  EXPECT_TRUE(rb.r.exceptions);
  // The reader numbers kinds differently from the stored field: stored kind 2, integer, is Kind 0
  // here.
  EXPECT_EQ(rb.lc.Kind, 0);
  // Exceptions are rows 1, 3, 5 and 6, so 2 + 8 + 32 + 64 = 0b01101010. Present rows are 0, 2, 4
  // and 7. The two bitmaps share no bit, and row r is bit r % 8, lowest first.
  EXPECT_EQ(rb.lc.Other, std::vector<std::uint8_t>{0b01101010});
  EXPECT_EQ(rb.lc.Present, std::vector<std::uint8_t>{0b10010101});
  // The only-undefined row fits: its element reads as undefined.
  auto [lo, hi] = rb.lc.Bounds(7);
  // Rows 0, 2 and 4 take two elements each, so row 7 owns the single element 6, with bounds 6 and
  // 7.
  ASSERT_EQ(hi - lo, 1u);
  EXPECT_FALSE(rb.lc.defined(lo));
  EXPECT_EQ(*rb.lc.Elem(0).IntValue(), 1);
  EXPECT_EQ(*rb.lc.Elem(1).IntValue(), 2);
}

TEST(BuildBlockLists, StringCodesAndCase) {
  struct tc {
    int distinct;
    // The width follows the number of distinct strings: 256 need codes 0 to 255 and fit one byte,
    // 257 need code 256 and take two. 65,536 still fit two bytes, and one more goes straight to
    // four.
    std::int64_t width;
  } cases[] = {{256, 1}, {257, 2}, {65536, 2}, {65537, 4}};
  for (const auto& c : cases) {
    std::vector<std::string> elems;
    for (int i = 0; i < c.distinct; i++) elems.push_back(NStr("s" + std::to_string(i)));
    blockLists b = Build({NList(elems)});
    auto rb = Read(1, b.fields);
    ASSERT_TRUE(rb.r.ok) << c.distinct;
    EXPECT_EQ(rb.lc.CodeWidth, c.width) << c.distinct;
    EXPECT_EQ(rb.lc.Dict.size(), static_cast<std::size_t>(c.distinct));
    // Codes are given in order of first appearance, so the last of the distinct strings has the
    // highest code.
    EXPECT_EQ(rb.lc.code(c.distinct - 1), c.distinct - 1);
  }
  // Strings are told apart by their exact bytes: "Host" and "host" are two entries, and the third
  // element reuses the first entry. Folding case here would change the values read back.
  blockLists b = Build({NList({NStr("Host"), NStr("host"), NStr("Host")})});
  auto rb = Read(1, b.fields);
  ASSERT_TRUE(rb.r.ok);
  EXPECT_EQ(rb.lc.Dict, (std::vector<std::string>{"Host", "host"}));
  EXPECT_EQ(rb.scratch, rb.lc.Dict);
}

// A hand-made integer field of n rows.
std::string IntField(std::uint32_t flags, const std::vector<std::uint32_t>& offs, std::uint8_t present,
                     std::size_t elems) {
  // Writes kind, flags, one present byte, the offsets (one more than there are rows), the elements
  // as zero words, and for flag 1 a bitmap with all elements defined. The single present byte
  // limits it to 8 rows. Flag 2 adds no exception bitmap here.
  std::string f;
  PutU32(f, 2);
  PutU32(f, flags);
  f.push_back(static_cast<char>(present));
  for (auto o : offs) PutU32(f, o);
  f.append(elems * 8, '\0');
  if (flags & 1) f.append((elems + 7) / 8, '\xFF');
  return f;
}

TEST(ListColumn, RefusesMalformedFields) {
  std::string strCode;  // a defined string element whose code is D
  // With one dictionary string, D is 1 and the only code a defined element may have is 0. Code D
  // is kept for undefined elements, so the same code byte is malformed in the first field and
  // sound in the second.
  PutU32(strCode, 4);
  PutU32(strCode, 0);
  strCode.push_back(1);
  PutU32(strCode, 0);
  PutU32(strCode, 1);
  PutU32(strCode, 1);  // D
  PutBytes(strCode, "a");
  PutU32(strCode, 1);  // width
  strCode.push_back(1);
  std::string undefCode = strCode;  // the same code, its element undefined
  // Byte 4 is the first byte of the flags word. Setting it announces an element-defined bitmap,
  // which must then follow the codes as the last byte.
  undefCode[4] = 1;
  undefCode.push_back(0);  // element-defined bitmap: none
  struct tc {
    const char* name;
    std::string field;
    bool ok;
  } cases[] = {
      {"sound", IntField(0, {0, 2}, 1, 2), true},
      {"flags 5", [] { std::string f; PutU32(f, 2); PutU32(f, 5); return f; }(), false},
      {"flags 8", IntField(8, {0, 2}, 1, 2), false},
      {"offset grows in an absent row", IntField(0, {0, 2}, 0, 2), false},
      {"last offset 2^28 + 1", [] {
         std::string f;
         PutU32(f, 1);
         PutU32(f, 0);
         f.push_back(1);
         PutU32(f, 0);
         PutU32(f, 268435457);
         return f;
       }(), false},
      {"string code D", strCode, false},
      {"undefined element's code D", undefCode, true},
      {"short", IntField(0, {0, 2}, 1, 1), false},
  };
  // Apart from the sound one, each integer field breaks one rule. In "short", for example, the
  // last offset is 2, which calls for 16 bytes of elements, and only 8 are there.
  for (const auto& c : cases) EXPECT_EQ(Read(1, c.field).r.ok, c.ok) << c.name;
}

TEST(ListColumn, ReadsTheWantedFieldOfSeveral) {
  std::vector<listRow> rows;
  // Two attributes in one row give two fields, stored one after the other in the order of ids. To
  // reach index 1 the reader must find the end of field 0.
  rows.push_back(captureListRow(Rec({{3, NList({NBool(true), NBool(false)})}, {9, NList({NReal(2.5)})}}), 4));
  blockLists b = buildBlockLists(rows, kNames, {});
  ASSERT_EQ(b.ids, (std::vector<std::uint32_t>{3, 9}));
  auto first = Read(1, b.fields, 0);
  ASSERT_TRUE(first.r.ok);
  EXPECT_EQ(first.lc.Kind, 2);
  EXPECT_TRUE(*first.lc.Elem(0).BoolValue());
  EXPECT_FALSE(*first.lc.Elem(1).BoolValue());
  auto second = Read(1, b.fields, 1);
  ASSERT_TRUE(second.r.ok);
  EXPECT_EQ(second.lc.Kind, 1);
  EXPECT_EQ(*second.lc.Elem(0).RealValue(), 2.5);
  // Two fields have the indexes 0 and 1; an index equal to the field count is not ok.
  EXPECT_FALSE(Read(1, b.fields, 2).r.ok);
}

TEST(LiteralTree, Shapes) {
  auto i = std::make_shared<ast::IntegerLiteral>(3);
  // A negated literal counts as a literal, since the parser gives a negative number as a unary
  // operator over a positive one.
  auto neg = std::make_shared<ast::UnaryOp>(ast::UnaryOperator::Neg, i);
  EXPECT_TRUE(literalTree(std::make_shared<ast::ParenExpr>(neg).get(), 0));
  EXPECT_TRUE(literalTree(std::make_shared<ast::ListLiteral>(std::vector<ast::ExprPtr>{i, neg}).get(), 0));
  EXPECT_FALSE(literalTree(ast::NewAttributeReference("Cpus", ast::ScopeNone).get(), 0));
  EXPECT_FALSE(literalTree(nullptr, 0));
  ast::ExprPtr deep = i;
  // 65 parentheses around the integer make 66 levels, one more than allowed.
  for (int k = 0; k < 65; k++) deep = std::make_shared<ast::ParenExpr>(deep);
  EXPECT_FALSE(literalTree(deep.get(), 0));
}

// A string column over n rows whose first x rows are exceptions, in a block
// of a published segment whose records hold the texts exc(row).
struct exceptFixture {
  // The block points at seg and the callback holds this, so a fixture must stay where it was made:
  // a copy would still refer to the first one.
  columnarBlock b;
  colSegment seg;
  std::string offs;
  vm::ListColumn lc;
  int reads = 0;
  exceptFixture(int n, int x, std::function<std::string(int)> exc) {
    // One 4-byte record offset per row. Their number is what limits the segment rows that can be
    // read, so n rows give the rows 0 to n - 1.
    offs.assign(static_cast<std::size_t>(n) * 4, '\0');
    seg.offsB = offs;
    // Stands in for reading a record: only "S" has a value, and another name or a text that does
    // not parse gives nullopt. reads counts the calls, so that a test can tell a refusal made
    // before any record was read.
    seg.exceptTree = [this, exc](std::uint32_t row, std::string_view name) -> std::optional<ast::ExprPtr> {
      reads++;
      if (name != "S") return std::nullopt;
      auto e = parser::ParseExpr(exc(static_cast<int>(row)));
      if (!e) return std::nullopt;
      return *e;
    };
    b.n = n;
    b.native = &seg;
    lc.N = n;
    lc.Kind = 5;
    lc.Other.assign((static_cast<std::size_t>(n) + 7) / 8, 0);
    // Row r is bit r % 8 of byte r / 8. With x = 9, byte 0 is full and byte 1 has its lowest bit
    // set.
    for (int r = 0; r < x; r++) lc.Other[static_cast<std::size_t>(r) / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
  }
};

TEST(ListExceptions, ValuesAndRefusals) {
  // Odd rows give a negated number in parentheses and even rows a list, so both shapes of a
  // literal tree are evaluated.
  const auto lit = [](int row) { return row % 2 ? std::string("(-4)") : std::string("{ 1, 2 }"); };
  {
    // 9 exceptions are read from a block of 72 rows, not from one of 71.
    exceptFixture f(72, 9, lit);
    ASSERT_TRUE(listExceptions(f.b, f.lc, "S"));
    // Except has one entry per exception row, keyed by the row number.
    ASSERT_EQ(f.lc.Except.size(), 9u);
    EXPECT_TRUE(f.lc.Except.at(1).IsInteger());
    EXPECT_EQ(f.lc.Except.at(1).intVal, -4);
    EXPECT_TRUE(f.lc.Except.at(0).IsList());
    exceptFixture g(71, 9, lit);
    EXPECT_FALSE(listExceptions(g.b, g.lc, "S"));
    // The limit is tested before the first record is read, so a column with too many exceptions
    // costs no reads.
    EXPECT_EQ(g.reads, 0);
    // 8 are always read.
    exceptFixture h(10, 8, lit);
    EXPECT_TRUE(listExceptions(h.b, h.lc, "S"));
  }
  // A value that refers to another attribute, or a record that does not
  // serve, makes the column unusable.
  exceptFixture ref(64, 3, [](int row) { return row == 2 ? std::string("Seq + 1") : std::string("3"); });
  EXPECT_FALSE(listExceptions(ref.b, ref.lc, "S"));
  exceptFixture missing(64, 3, [](int) { return std::string("3"); });
  EXPECT_FALSE(listExceptions(missing.b, missing.lc, "T"));
  // No published segment, or no exception bitmap.
  exceptFixture bare(64, 3, [](int) { return std::string("3"); });
  bare.b.native = nullptr;
  EXPECT_FALSE(listExceptions(bare.b, bare.lc, "S"));
  exceptFixture none(64, 0, [](int) { return std::string("3"); });
  // The bitmap is required even when no row is an exception; without it nothing says which rows to
  // read.
  none.lc.Other.clear();
  EXPECT_FALSE(listExceptions(none.b, none.lc, "S"));
  // A row past the segment's record offsets.
  exceptFixture past(64, 3, [](int) { return std::string("3"); });
  // The block's rows 0 to 2 become the segment rows 62, 63 and 64. The segment has offsets for 64
  // rows, 0 to 63, so the third one is out of range.
  past.b.segBase = 62;
  EXPECT_FALSE(listExceptions(past.b, past.lc, "S"));
}

// ---- rendering and moving ----

// A block of rows.size() rows with list columns built from records.
blockRef BlockOf(const std::vector<std::string>& recs, const Codec& codec) {
  auto b = std::make_shared<columnarBlock>();
  // The row count must be set before attachBlockLists, which adds no column when the rows do not
  // match it. The block keeps a pointer to codec, which must therefore outlive it.
  b->n = static_cast<int>(recs.size());
  b->codec = &codec;
  std::vector<listRow> rows;
  for (const auto& r : recs) rows.push_back(captureListRow(r, 4));
  attachBlockLists(b.get(), rows, codec, kNames, {});
  return b;
}

const remnantIDFn kIDs = [](std::string_view part, bool inl) -> std::optional<std::uint32_t> {
  // Takes the id straight from the entry. An entry with an inline name has id 0, so this serves
  // only records written with ids.
  auto k = remnantKey(part, inl);
  if (!k) return std::nullopt;
  return k->first;
};

TEST(MoveBlockLists, EdgeCases) {
  const Codec& codec = *IdentityCodec();
  // The length 2 is given because the second byte is zero and would end a C string. The value is
  // still 1, but rendering writes the shorter form, so moving this list would lose its exact
  // bytes.
  const std::string longInt = std::string(1, static_cast<char>(wire::TagInt)) + std::string("\x82\x00", 2);  // 1, padded
  struct tc {
    const char* name;
    std::vector<std::string> recs;  // the block's records, also the remnants
    std::vector<bool> moved;
  } cases[] = {
      {"canonical integers", {Rec({{7, NList({NInt(1), NInt(2)})}})}, {true}},
      {"a longer varint than needed", {Rec({{7, NList({longInt, NInt(2)})}})}, {false}},
      {"an exception row", {Rec({{7, NList({NInt(1)})}}), Rec({{7, NList({NStr("x")})}}), Rec({{7, NList({NInt(4)})}})},
       {true, false, true}},
      {"mixed kinds", {Rec({{7, NList({NInt(1), NReal(2)})}}), Rec({{7, NList({NInt(2)})}})}, {false, true}},
  };
  for (const auto& c : cases) {
    blockRef b = BlockOf(c.recs, codec);
    // The records serve as remnants as they are, so an unmoved row is one whose bytes did not
    // change.
    std::vector<std::string> rems = c.recs;
    moveBlockLists({b}, rems, codec, kIDs);
    int want = 0;
    for (std::size_t j = 0; j < rems.size(); j++) {
      EXPECT_EQ(rems[j] != c.recs[j], c.moved[j]) << c.name << " row " << j;
      if (!c.moved[j]) continue;
      want++;
      // The explicit length keeps the zero byte in the search; without it only the first byte
      // would be looked for.
      EXPECT_NE(rems[j].find("\xFE\x00", 0, 2), std::string::npos) << c.name;
      // The codec leaves bytes as they are, so the compressed extension can be passed as the
      // decompressed stream.
      auto rendering = renderListNodes(*b, b->ext->listComp);
      ASSERT_TRUE(rendering);
      std::string dst;
      // A placeholder carries the index of a column and not its row, so the resolver must add the
      // row j. With a single block, the block's row and the segment's row are the same.
      const movedResolver resolve = [&](std::uint64_t i) {
        return listNodeAt(*rendering, static_cast<std::int64_t>(i), static_cast<std::int64_t>(j));
      };
      auto back = expandRemnantWith(rems[j], {}, 0, &resolve, dst);
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(back->first, c.recs[j]) << c.name;
    }
    EXPECT_EQ(b->ext->listMoved, static_cast<std::uint32_t>(want)) << c.name;
  }
  // A list of an attribute without a column in the block stays.
  blockRef b = BlockOf({Rec({{7, NList({NInt(1)})}})}, codec);
  std::vector<std::string> rems = {Rec({{8, NList({NInt(1)})}})};
  const std::string before = rems[0];
  moveBlockLists({b}, rems, codec, kIDs);
  EXPECT_EQ(rems[0], before);
  EXPECT_EQ(b->ext->listMoved, 0u);
}

TEST(ListNodeAt, Bounds) {
  const Codec& codec = *IdentityCodec();
  // One integer row and one string row are a tie, which goes to integers, so row 1 is the
  // exception and renders as an empty node.
  blockRef b = BlockOf({Rec({{7, NList({NInt(1)})}}), Rec({{7, NList({NStr("x")})}})}, codec);
  auto r = renderListNodes(*b, b->ext->listComp);
  ASSERT_TRUE(r);
  EXPECT_EQ(listNodeAt(*r, 0, 0), NList({NInt(1)}));
  EXPECT_FALSE(listNodeAt(*r, 0, 1));   // an exception: empty node
  EXPECT_FALSE(listNodeAt(*r, 1, 0));   // F
  EXPECT_FALSE(listNodeAt(*r, 0, 2));   // n
  EXPECT_FALSE(listNodeAt(*r, 0, -1));
  // Cut to 7 bytes, the rendering is too short to look anything up in, even for a field and row
  // that were there before.
  EXPECT_FALSE(listNodeAt(r->substr(0, 7), 0, 0));
}

// ---- stored forms ----

colSegment SegOf(std::vector<blockRef> blocks) {
  colSegment s;
  s.blocks = std::move(blocks);
  return s;
}

blockRef Listed(int n, std::vector<std::string> names, std::string comp, std::uint32_t moved) {
  auto b = std::make_shared<columnarBlock>();
  b->n = n;
  blockExt& e = b->xw();
  e.listNames = std::move(names);
  // Ids are just 1, 2 and so on, and differ from those kIntern gives. Reading the sections back
  // must set them anew.
  for (std::size_t i = 0; i < e.listNames.size(); i++) e.listIDs.push_back(static_cast<std::uint32_t>(i + 1));
  // The bytes are stored as given and need not be a sound list stream: the section code carries
  // them without decoding them, and "ab" passes.
  e.listKeep = std::make_shared<const std::string>(std::move(comp));
  e.listComp = *e.listKeep;
  e.listMoved = moved;
  return b;
}

// The length of a name serves as its id, so "Tags" is 4 and "Hosts" is 5. Names of equal length
// would share an id.
const listInterner kIntern = [](std::string_view n) { return static_cast<std::uint32_t>(n.size()); };

TEST(ListSections, GoldenBytes) {
  // "Tags" and "TAGS" are one name, stored once in its first spelling, so the second block refers
  // to the indexes 0 and 1. The third block has no lists.
  colSegment seg = SegOf({Listed(4, {"Tags"}, "ab", 3), Listed(2, {"TAGS", "Hosts"}, "c", 0), Listed(1, {}, "", 0)});
  std::string colt;
  appendListBodySection(colt, seg.blocks);
  std::string want;
  want += "COLT";
  PutU32(want, 2);
  PutBytes(want, "Tags");
  PutBytes(want, "Hosts");
  PutU32(want, 3);
  // A block's entry is its number of lists, their name indexes, the moved count and the bytes.
  PutU32(want, 1), PutU32(want, 0), PutU32(want, 3), PutBytes(want, "ab");
  PutU32(want, 2), PutU32(want, 0), PutU32(want, 1), PutU32(want, 0), PutBytes(want, "c");
  // A block without lists still takes an entry, since entries are matched to blocks by position.
  PutU32(want, 0), PutU32(want, 0), PutBytes(want, "");
  EXPECT_EQ(colt, want);

  std::string xtrl;
  appendExtTrailer(xtrl, seg);
  std::string body;
  PutU32(body, 1);
  PutU32(body, 2);
  PutBytes(body, "Tags");
  PutBytes(body, "Hosts");
  PutU32(body, 3);
  // The entries are as in "COLT" but without moved counts, which is why a segment read from the
  // trailer has them at 0.
  PutU32(body, 1), PutU32(body, 0), PutBytes(body, "ab");
  PutU32(body, 2), PutU32(body, 0), PutU32(body, 1), PutBytes(body, "c");
  PutU32(body, 0), PutBytes(body, "");
  std::string wantX = "XTRL";
  // The number of sections; each is a four-character name and a body with its length.
  PutU32(wantX, 1);
  wantX += "LIST";
  PutBytes(wantX, body);
  EXPECT_EQ(xtrl, wantX);

  // Read back: both blocks carry the first spelling; the moved counts only
  // from the body section.
  colSegment back = SegOf({Listed(4, {}, "", 0), Listed(2, {}, "", 0), Listed(1, {}, "", 0)});
  listCursor cur{colt};
  ASSERT_TRUE(readListBodySection(cur, back, kIntern));
  EXPECT_EQ(cur.pos, colt.size());
  EXPECT_TRUE(back.listsInBody);
  EXPECT_EQ(back.blocks[1]->ext->listNames, (std::vector<std::string>{"Tags", "Hosts"}));
  EXPECT_EQ(back.blocks[0]->ext->listMoved, 3u);
  EXPECT_EQ(back.blocks[1]->ext->listComp, "c");
  colSegment fromX = SegOf({Listed(4, {}, "", 0), Listed(2, {}, "", 0), Listed(1, {}, "", 0)});
  ASSERT_TRUE(readExtTrailer(xtrl, fromX, kIntern));
  EXPECT_EQ(fromX.blocks[0]->ext->listNames, std::vector<std::string>{"Tags"});
  EXPECT_EQ(fromX.blocks[0]->ext->listMoved, 0u);
  EXPECT_FALSE(fromX.listsInBody);
}

TEST(ListSections, Refusals) {
  const auto colt = [](const std::function<void(std::string&)>& blocks, std::uint32_t names = 1) {
    std::string s = "COLT";
    PutU32(s, names);
    // Writes at most one name, whatever count is claimed, so that the case with 1,048,577 names
    // stays small.
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(names, 1); i++) PutBytes(s, "Tags");
    PutU32(s, 1);
    blocks(s);
    return s;
  };
  struct tc {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"sound", colt([](std::string& s) { PutU32(s, 1), PutU32(s, 0), PutU32(s, 2), PutBytes(s, "x"); }), true},
      {"L 0 with a moved count", colt([](std::string& s) { PutU32(s, 0), PutU32(s, 1), PutBytes(s, ""); }), false},
      {"moved above L x rows", colt([](std::string& s) { PutU32(s, 1), PutU32(s, 0), PutU32(s, 3), PutBytes(s, "x"); }), false},
      {"L 0 with bytes", colt([](std::string& s) { PutU32(s, 0), PutU32(s, 0), PutBytes(s, "x"); }), false},
      {"L 1 without bytes", colt([](std::string& s) { PutU32(s, 1), PutU32(s, 0), PutU32(s, 0), PutBytes(s, ""); }), false},
      {"an index past the names", colt([](std::string& s) { PutU32(s, 1), PutU32(s, 1), PutU32(s, 0), PutBytes(s, "x"); }), false},
      {"1,048,577 names", colt([](std::string&) {}, 1048577), false},
      {"short", colt([](std::string& s) { PutU32(s, 1); }), false},
  };
  for (const auto& c : cases) {
    // Two rows and one list allow a moved count of up to 2: the sound entry has just that, and 3
    // is refused.
    colSegment seg = SegOf({Listed(2, {}, "", 0)});
    listCursor cur{c.bytes};
    EXPECT_EQ(readListBodySection(cur, seg, kIntern), c.ok) << c.name;
    if (!c.ok) {
      // A refused section must leave the block as it was, with no list ids from the part that did
      // read.
      EXPECT_TRUE(seg.blocks[0]->ext->listIDs.empty()) << c.name;
    }
  }

  // A damaged "LIST" section in a sound trailer: read, without lists.
  std::string damaged = "XTRL";
  PutU32(damaged, 2);
  damaged += "LIST";
  PutBytes(damaged, "\x02\x00\x00\x00");
  damaged += "OTHR";
  PutBytes(damaged, "anything");
  colSegment seg = SegOf({Listed(2, {}, "", 0)});
  // The trailer's framing is sound, so it reads, and only the lists are dropped. A stray byte
  // after the last section, or a missing section count, breaks the framing itself and is refused.
  EXPECT_TRUE(readExtTrailer(damaged, seg, kIntern));
  EXPECT_TRUE(seg.blocks[0]->ext->listIDs.empty());
  EXPECT_FALSE(readExtTrailer(damaged + "x", seg, kIntern));
  EXPECT_FALSE(readExtTrailer("XTRL", seg, kIntern));
}

}  // namespace
}  // namespace rovel::collections
