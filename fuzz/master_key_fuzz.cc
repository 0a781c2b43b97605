// Hostile wrapped master-key rows and sealed values: opening them must refuse
// anything that does not authenticate, never crash, and never allocate by a claim.
// Input: fields, each one length byte then that many bytes (a short tail ends the
// input): first a sealed value's nonce and ciphertext opened under a fixed key, then
// rows of key id, salt, nonce and wrapped bytes, opened under two fixed KEKs. The
// first row of every run is a genuine one, so the walk past bad rows is explored.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/crypt/crypt.h"

using namespace rovel::crypt;

namespace {

struct Reader {
  std::string_view in;
  bool next(std::string& out) {
    if (in.empty()) return false;
    const size_t n = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    if (n > in.size()) return false;
    out.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  }
};

const std::string kKey(32, 'k');
const std::string kMaster(32, 'm');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{std::string_view(reinterpret_cast<const char*>(data), size)};
  std::string nonce, ct;
  if (r.next(nonce) && r.next(ct)) {
    auto p = Open(kKey, nonce, ct);
    if (p && p->size() + kTagSize != ct.size()) std::abort();
  }
  std::vector<KEK> keks;
  keks.push_back(KEK{"k1", Secret("one")});
  keks.push_back(KEK{"k2", Secret("two")});
  std::vector<MasterKeyRow> rows;
  MasterKeyRow row;
  while (rows.size() < 64 && r.next(row.KeyID) && r.next(row.Salt) && r.next(row.Nonce) &&
         r.next(row.Wrapped)) {
    rows.push_back(row);
  }
  auto none = OpenMaster(rows, keks);
  // Without the genuine row only a forged row could open, which must not happen.
  if (none && rows.empty()) std::abort();
  auto genuine = WrapMaster(kMaster, keks[1]);
  if (!genuine) std::abort();
  rows.insert(rows.begin(), *genuine);
  auto m = OpenMaster(rows, keks);
  if (!m || m->view() != kMaster) std::abort();
  return 0;
}
