/*
 * Passes record bodies through unchanged under two names, each served by one shared object.
 */
#include "rovel/collections/format/codec.h"

namespace rovel::collections {
namespace {

class PassCodec final : public Codec {
 public:
  explicit PassCodec(std::string_view name) : name_(name) {}
  void Compress(std::string& dst, std::string_view body) const override { dst.append(body); }
  // The result views the input itself and the scratch string stays untouched.
  base::Result<std::string_view> Decompress(std::string&, std::string_view bytes) const override {
    return bytes;
  }
  std::string_view Name() const override { return name_; }
  bool Whole() const override { return true; }

 private:
  // Not owned: the text must outlive the codec, as the string literals below do.
  std::string_view name_;
};

}  // namespace

const Codec* IdentityCodec() {
  static const PassCodec codec("identity");
  return &codec;
}

const Codec* RawCodec() {
  static const PassCodec codec("raw");
  return &codec;
}

}  // namespace rovel::collections
