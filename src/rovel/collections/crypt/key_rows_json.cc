/*
 * Writes master key rows as a JSON list of objects and reads them back strictly. The writer builds
 * the text by hand, with KeyID as a JSON string and the three binary members in base64. The reader
 * handles parser events, using depth_ to know whether it is outside, in the list or in a row, and
 * stops at the first event that does not fit. A parse gives either the complete list or one error.
 */
#include "rovel/collections/crypt/key_rows_json.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"

namespace rovel::crypt {

namespace {

// The order matters: string() treats index 0 as plain text and picks the target field for 1 to 3
// by number.
constexpr std::array<std::string_view, 4> kMembers = {"KeyID", "Salt", "Nonce", "Wrapped"};

// Builds rows from parse events, refusing every other shape as soon as it is
// met, so nesting never goes deeper than a row.
class rowsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<MasterKeyRow> rows;
  std::optional<base::Error> err;

  bool null() override { return notString(); }
  bool boolean(bool) override { return notString(); }
  bool number_integer(number_integer_t) override { return notString(); }
  bool number_unsigned(number_unsigned_t) override { return notString(); }
  bool number_float(number_float_t, const string_t&) override { return notString(); }
  bool binary(binary_t&) override { return notString(); }

  bool string(string_t& val) override {
    if (depth_ != 2) return notString();
    // At depth 2 the parser reports a key before its value, so member_ is set, and start_object
    // has already added the row.
    MasterKeyRow& r = rows.back();
    if (member_ == 0) {
      r.KeyID = std::move(val);
      return true;
    }
    auto bytes = base::Base64Decode(val);
    if (!bytes) {
      return fail(rowError(fmt::format("member {}: {}", base::Quote(kMembers[member_]),
                                       bytes.error().message())));
    }
    (member_ == 1 ? r.Salt : member_ == 2 ? r.Nonce : r.Wrapped) = std::move(*bytes);
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ != 1) return fail(depth_ == 0 ? listError() : rowError("a member is not a string"));
    depth_ = 2;
    // The row is added before its members are read, so string() can fill it and rowError can
    // number it.
    rows.emplace_back();
    // Without the reset, the second row's members would be refused as given twice.
    seen_.fill(false);
    return true;
  }

  bool key(string_t& val) override {
    for (std::size_t i = 0; i < kMembers.size(); i++) {
      if (val != kMembers[i]) continue;
      // A repeated member is an error; otherwise the later value would silently replace the
      // earlier one.
      if (seen_[i]) return fail(rowError(fmt::format("member {} given twice", base::Quote(val))));
      seen_[i] = true;
      member_ = i;
      return true;
    }
    return fail(rowError(fmt::format("unknown member {}", base::Quote(val))));
  }

  bool end_object() override {
    for (std::size_t i = 0; i < kMembers.size(); i++) {
      if (!seen_[i]) return fail(rowError(fmt::format("member {} missing", base::Quote(kMembers[i]))));
    }
    // Objects are accepted only directly in the list, so closing one always leads back there.
    depth_ = 1;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ != 0) return fail(depth_ == 1 ? rowError("want an object") : rowError("a member is not a string"));
    depth_ = 1;
    return true;
  }

  bool end_array() override {
    depth_ = 0;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!err) err = base::Error::New(std::string("crypt: master key rows: ") + ex.what());
    return false;
  }

 private:
  bool fail(base::Error e) {
    // Keeps the first error, and returning false tells the parser to stop.
    if (!err) err = std::move(e);
    return false;
  }
  bool notString() {
    if (depth_ == 0) return fail(listError());
    if (depth_ == 1) return fail(rowError("want an object"));
    return fail(rowError(fmt::format("member {}: want a string", base::Quote(kMembers[member_]))));
  }
  static base::Error listError() { return base::Error::New("crypt: master key rows: want a list of rows"); }
  base::Error rowError(std::string_view what) const {
    // The row being read, or the one that would come next.
    const std::size_t at = depth_ == 2 ? rows.size() - 1 : rows.size();
    return base::Errorf("crypt: master key row {}: {}", at, what);
  }

  int depth_ = 0;  // 0 outside, 1 in the list, 2 in a row
  std::size_t member_ = 0;
  std::array<bool, kMembers.size()> seen_{};
};

}  // namespace

base::Result<std::string> MasterKeyRowsJSON(std::span<const MasterKeyRow> rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); i++) {
    const MasterKeyRow& r = rows[i];
    std::string id;
    try {
      // The library escapes the ID and throws if it is not valid UTF-8. The base64 text below
      // contains no character that needs escaping, so it is appended as it is.
      id = nlohmann::json(r.KeyID).dump();
    } catch (const nlohmann::json::exception&) {
      return std::unexpected(base::Errorf("crypt: master key row {}: key id {} is not valid UTF-8",
                                          i, base::Quote(r.KeyID)));
    }
    if (i > 0) out.push_back(',');
    out += "{\"KeyID\":" + id;
    out += ",\"Salt\":\"" + base::Base64Encode(r.Salt);
    out += "\",\"Nonce\":\"" + base::Base64Encode(r.Nonce);
    out += "\",\"Wrapped\":\"" + base::Base64Encode(r.Wrapped) + "\"}";
  }
  out.push_back(']');
  return out;
}

base::Result<std::vector<MasterKeyRow>> ParseMasterKeyRowsJSON(std::string_view text) {
  rowsReader r;
  bool ok;
  try {
    ok = nlohmann::json::sax_parse(text, &r);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error::New(std::string("crypt: master key rows: ") + e.what()));
  }
  if (!ok || r.err) {
    if (r.err) return std::unexpected(std::move(*r.err));
    return std::unexpected(base::Error::New("crypt: master key rows: not valid JSON"));
  }
  // rows is a member of a local object, so without the explicit move it would be copied.
  return std::move(r.rows);
}

}  // namespace rovel::crypt
