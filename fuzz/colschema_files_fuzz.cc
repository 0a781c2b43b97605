// Hostile columnar-mode files of a table directory: "groupschemas.json" and
// "baseschema.json". Each reader must refuse or accept without crashing;
// what it accepts must be written back and read again to the same content.
// The first input byte picks the file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "fuzz_files.h"
#include "rovel/collections/colconv/group_schemas.h"
#include "rovel/collections/tuning/base_schema.h"
#include "rovel/collections/wire/intern.h"

using namespace rovel::collections;

namespace {

void groupSchemas(std::string_view in) {
  auto f = decodeGroupFile(in);
  if (!f) return;
  const std::string once = encodeGroupFile(*f);
  auto back = decodeGroupFile(once);
  if (!back || encodeGroupFile(*back) != once) std::abort();
  if (back->history != f->history || back->changes != f->changes || back->lastAgreement != f->lastAgreement)
    std::abort();
}

void baseSchema(std::string_view in) {
  static FuzzScratchDir dir("colschema_files_fuzz");
  static FuzzScratchDir again("colschema_files_fuzz_again");
  base::Fs& fs = base::PosixFs();
  WriteFuzzFile(std::string(dir) + "/" + std::string(kBaseSchemaFile), in);
  (void)readBaseSchemaFile(fs, dir);
  rovel::wire::InternTable names;
  auto loaded = loadCommittedBaseSchema(fs, dir, names);
  if (!loaded) return;
  // What a load accepts commits and loads back field for field.
  if (!commitBaseSchema(fs, again, names, nullptr, {}, *loaded->first, loaded->second, "", 0)) std::abort();
  auto back = loadCommittedBaseSchema(fs, again, names);
  if (!back || !sameFields(*back->first, *loaded->first) || back->second != loaded->second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    groupSchemas(in);
  } else {
    baseSchema(in);
  }
  return 0;
}
