#include "arrowipc/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace arrowipc {
namespace {

using arrowtype::ArrayData;
using arrowtype::ArrowSchema;
using arrowtype::Field;
using arrowtype::RecordBatch;

uint32_t word(const std::string& s, size_t at) {
  uint32_t w;
  std::memcpy(&w, s.data() + at, 4);
  return w;
}

std::string i32s(std::vector<int32_t> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

const ArrowSchema kSchema{{Field{"n", arrowtype::Int64(), false, {}}, Field{"s", arrowtype::Utf8(), true, {}}}};

RecordBatch goodBatch() {
  RecordBatch b;
  b.Rows = 2;
  b.Columns.push_back(ArrayData{2, 0, "", "", std::string(16, '\1')});
  b.Columns.push_back(ArrayData{2, 1, "\x01", i32s({0, 3, 3}), "abc"});
  return b;
}

TEST(StreamWriter, FramesEveryMessageOnEightBytes) {
  std::ostringstream out;
  auto w = StreamWriter::Start(out, kSchema);
  ASSERT_TRUE(w) << w.error().message();
  std::string schema = out.str();
  ASSERT_GE(schema.size(), 8u);
  EXPECT_EQ(word(schema, 0), 0xFFFFFFFFu);
  EXPECT_EQ(word(schema, 4) % 8, 0u);
  EXPECT_EQ(schema.size(), 8 + word(schema, 4));
  ASSERT_TRUE((*w)->WriteBatch(goodBatch()));
  std::string all = out.str();
  EXPECT_EQ(all.size() % 8, 0u);
  EXPECT_EQ(word(all, schema.size()), 0xFFFFFFFFu);
  ASSERT_TRUE((*w)->Close());
  all = out.str();
  EXPECT_EQ(all.substr(all.size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
  auto again = (*w)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "arrow: the stream is closed");
  EXPECT_FALSE((*w)->WriteBatch(goodBatch()));
}

TEST(StreamWriter, RefusesBatchesThatDoNotMatchTheSchemaWritingNothing) {
  struct Case {
    const char* name;
    void (*spoil)(RecordBatch&);
    std::string error;
  };
  const std::vector<Case> cases{
      {"a column short", [](RecordBatch& b) { b.Columns.pop_back(); },
       "arrow: batch of 1 columns for a schema of 2 fields"},
      {"length unlike the batch", [](RecordBatch& b) { b.Columns[0].Length = 3; },
       "arrow: batch column n (int64): 3 rows in a batch of 2"},
      {"nulls in a non-nullable field", [](RecordBatch& b) { b.Columns[0].NullCount = 1, b.Columns[0].Validity = "\1"; },
       "arrow: batch column n (int64): nulls in a non-nullable field"},
      {"more nulls than rows", [](RecordBatch& b) { b.Columns[1].NullCount = 3; },
       "arrow: batch column s (utf8): 3 nulls in 2 rows"},
      {"values short", [](RecordBatch& b) { b.Columns[0].Values.resize(15); },
       "arrow: batch column n (int64): values too short"},
      {"validity missing", [](RecordBatch& b) { b.Columns[1].Validity.clear(); },
       "arrow: batch column s (utf8): validity bitmap too short"},
      {"offsets short", [](RecordBatch& b) { b.Columns[1].Offsets = i32s({0, 3}); },
       "arrow: batch column s (utf8): offsets too short"},
      {"offsets falling", [](RecordBatch& b) { b.Columns[1].Offsets = i32s({0, 3, 2}); },
       "arrow: batch column s (utf8): offsets out of order"},
      {"offsets not from 0", [](RecordBatch& b) { b.Columns[1].Offsets = i32s({1, 3, 3}); },
       "arrow: batch column s (utf8): offsets out of order"},
      {"offsets past the data", [](RecordBatch& b) { b.Columns[1].Offsets = i32s({0, 3, 4}); },
       "arrow: batch column s (utf8): offsets beyond the data"},
      {"negative rows", [](RecordBatch& b) { b.Rows = -1; }, "arrow: batch of -1 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto w = StreamWriter::Start(out, kSchema);
    ASSERT_TRUE(w);
    size_t before = out.str().size();
    RecordBatch b = goodBatch();
    c.spoil(b);
    auto st = (*w)->WriteBatch(b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(out.str().size(), before);
    // The writer goes on with good batches.
    EXPECT_TRUE((*w)->WriteBatch(goodBatch()));
  }
}

TEST(StreamWriter, RefusesAFieldWithoutAType) {
  std::ostringstream out;
  auto w = StreamWriter::Start(out, ArrowSchema{{Field{"x", arrowtype::DataType{}, true, {}}}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "arrow: field x: type null cannot be written");
  EXPECT_TRUE(out.str().empty());
}

// A sink that takes a set number of bytes and then refuses.
class ShortSink : public std::streambuf {
 public:
  explicit ShortSink(size_t room) : room_(room) {}

 protected:
  int_type overflow(int_type c) override {
    if (room_ == 0) return traits_type::eof();
    --room_;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    auto take = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
    room_ -= static_cast<size_t>(take);
    return take;
  }

 private:
  size_t room_;
};

TEST(StreamWriter, AFailedStreamIsAClearLastingError) {
  ShortSink none(0);
  std::ostream dead(&none);
  auto w = StreamWriter::Start(dead, kSchema);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "arrow: writing the stream: the output refused the bytes");

  ShortSink some(200);
  std::ostream late(&some);
  auto v = StreamWriter::Start(late, kSchema);
  ASSERT_TRUE(v);
  auto st = (*v)->WriteBatch(goodBatch());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "arrow: writing the stream: the output refused the bytes");
  EXPECT_FALSE((*v)->Close());
}

}  // namespace
}  // namespace arrowipc
