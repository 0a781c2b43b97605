/*
 * Tests dictionary pins, the faults found through them and the dictionary replicas in segments, on
 * real files in temporary directories. The first tests pin a file, alter it and compare the
 * verdict and the fault's text. The later ones put replicas into segment files and follow them
 * through the sweep into a dictReg. The last takes one registered dictionary through removal,
 * replacement and pruning, where each step starts from the state the previous one left.
 */
#include "rovel/collections/store/dict_pin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crc.h"
#include "base/typed_error.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/seg_trailer.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_store_files.h"
#include "rovel/collections/format/zstd_codec.h"

namespace rovel::collections {
namespace {

using testing::TempDir;
using testing::WriteTestFile;
namespace fsys = std::filesystem;

// Lays out the 12 bytes that checkSegFingerprint reads: id at 0, length at 4, CRC at 8.
std::string Fingerprint(std::uint32_t id, std::uint32_t len, std::uint32_t crc) {
  std::string b(12, '\0');
  StoreU32(b.data(), id);
  StoreU32(b.data() + 4, len);
  StoreU32(b.data() + 8, crc);
  return b;
}

TEST(DictPin, PinHoldsTheFileAndSeesChangesThroughItsDescriptor) {
  TempDir dir;
  const std::string p = dir / "3.zst";
  WriteTestFile(p, "0123456789");
  auto pin = pinDictFile(base::PosixFs(), p);
  ASSERT_TRUE(pin) << pin.error().message();
  EXPECT_EQ((*pin)->dict, "0123456789");
  EXPECT_EQ((*pin)->size, 10);
  EXPECT_EQ((*pin)->crc, base::Crc32c("0123456789"));
  EXPECT_TRUE((*pin)->hasIno);
  EXPECT_FALSE(verifyPin(**pin));
  EXPECT_TRUE(fileHasCRC(base::PosixFs(), p, 10, (*pin)->crc));
  // The CRC is right and the length is one short, so the length check alone must refuse it.
  EXPECT_FALSE(fileHasCRC(base::PosixFs(), p, 9, (*pin)->crc));
  EXPECT_FALSE(fileHasCRC(base::PosixFs(), dir / "none", 10, (*pin)->crc));
  // A file that cannot be opened gives an error, not an empty pin.
  EXPECT_FALSE(pinDictFile(base::PosixFs(), dir / "none"));
}

TEST(DictPin, VerifyFindsEachKindOfFault) {
  struct Case {
    const char* name;
    // Runs after the pin is taken; scratch is a second path in the same directory, for the case
    // that needs another file.
    std::function<void(const std::string& path, const std::string& scratch)> mutate;
    std::optional<DictFaultKind> want;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&, const std::string&) {}, std::nullopt},
      {"removed", [](const std::string& p, const std::string&) { fsys::remove(p); },
       DictFaultKind::kMissing},
      {"renamed over",
       [](const std::string& p, const std::string& s) {
         // The new file has the same ten bytes, so length and CRC agree and nothing but the inode
         // shows the replacement.
         WriteTestFile(s, "0123456789");
         fsys::rename(s, p);
       },
       DictFaultKind::kReplaced},
      {"same size in place",
       [](const std::string& p, const std::string&) {
         // Opening for both reading and writing does not truncate, so the inode and the length of
         // 10 stay. The content becomes "0123X56789", which only the CRC reveals.
         std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(4);
         io.write("X", 1);
       },
       DictFaultKind::kChanged},
      {"other size in place",
       [](const std::string& p, const std::string&) {
         // Appending gives 14 bytes in the same inode. The first ten still match the pinned CRC,
         // so it is the length check that finds this one.
         std::ofstream(p, std::ios::binary | std::ios::app) << "more";
       },
       DictFaultKind::kChanged},
  };
  for (const Case& c : cases) {
    // A fresh directory per case, so that one mutation cannot affect the next.
    TempDir dir;
    const std::string p = dir / "3.zst";
    WriteTestFile(p, "0123456789");
    auto pin = pinDictFile(base::PosixFs(), p);
    ASSERT_TRUE(pin);
    c.mutate(p, dir / "other");
    auto f = verifyPin(**pin);
    // Both sides must agree on whether there is a fault before c.want is dereferenced below.
    ASSERT_EQ(f.has_value(), c.want.has_value()) << c.name;
    if (f) {
      EXPECT_EQ(f->Kind, *c.want) << c.name;
      EXPECT_EQ(f->Path, p);
    }
  }
}

TEST(DictPin, FaultTexts) {
  auto err = base::Error::New("disk full");
  struct Case {
    DictFault f;
    std::string want;
  };
  // The initializers follow the field order of DictFault: ID, Path, Kind, Repaired, Preserved,
  // Segments, From, Err. The two repaired cases differ in From, which selects the wording.
  const Case cases[] = {
      {{4, "/s/dicts/4.zst", DictFaultKind::kMismatch, false, "", 3, "/s/0/seg-2.d4.dat", {}},
       "collections: dictionary file /s/dicts/4.zst is not the one 3 segment(s) were written with "
       "(e.g. /s/0/seg-2.d4.dat) -- their recorded fingerprints do not match -- so every record in "
       "them will fail to decode; run Fsck, which probes the records as well as comparing the "
       "fingerprint"},
      {{7, "/s/dicts/7.zst", DictFaultKind::kMissing, true, "", 0, "/s/1/seg-9.d7.dat", {}},
       "collections: dictionary file /s/dicts/7.zst was missing and was restored from the copy in "
       "/s/1/seg-9.d7.dat; the primary copy was lost while this store was not running"},
      {{3, "/s/dicts/3.zst", DictFaultKind::kMissing, true, "", 0, "", {}},
       "collections: dictionary file /s/dicts/3.zst had been removed and was rewritten from the "
       "open descriptor; something outside this process is deleting dictionaries"},
      {{3, "/s/dicts/3.zst", DictFaultKind::kMissing, false, "", 0, "", err},
       "collections: dictionary file /s/dicts/3.zst has been removed and could not be rewritten "
       "(disk full); every segment naming dictionary 3 becomes unreadable at the next open"},
      {{3, "/s/dicts/3.zst", DictFaultKind::kChanged, false, "", 0, "", err},
       "collections: dictionary file /s/dicts/3.zst: changed: disk full"},
      {{3, "/s/dicts/3.zst", DictFaultKind::kReplaced, false, "/s/dicts/backup/3-0000abcd.zst", 0,
        "", {}},
       "collections: dictionary file /s/dicts/3.zst was replaced underneath this store; it is no "
       "longer the dictionary 3 was loaded from, which is kept at /s/dicts/backup/3-0000abcd.zst"},
      {{3, "/s/dicts/3.zst", DictFaultKind::kChanged, false, "", 0, "", {}},
       "collections: dictionary file /s/dicts/3.zst was changed underneath this store; it is no "
       "longer the dictionary 3 was loaded from, and this process holds the only copy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.f.Error(), c.want);
    base::Error e = c.f.error();
    EXPECT_EQ(e.message(), c.want);
    // The fault must survive the trip through base::Error, so that a caller holding just the error
    // can get the ID back.
    ASSERT_NE(base::As<DictFault>(e), nullptr);
    EXPECT_EQ(base::As<DictFault>(e)->ID, c.f.ID);
    if (c.f.Err) {
      // The underlying error stays reachable as a cause, not merely as part of the message.
      EXPECT_TRUE(base::Is(e, *c.f.Err));
    }
  }
  // A value without an enumerator is printed as its number.
  EXPECT_EQ(String(static_cast<DictFaultKind>(9)), "DictFaultKind(9)");
  EXPECT_EQ(String(DictFaultKind::kMismatch),
            "not the dictionary these records were written with");
}

TEST(DictPin, FingerprintVerdicts) {
  // Built by hand with no file: f stays -1, so the destructor has nothing to close, and the check
  // needs just size and crc.
  dictPin pin;
  pin.size = 100;
  pin.crc = 0xABCD;
  auto sec = [](std::uint16_t id, std::string body) {
    segTrailerSection s;
    s.id = id;
    s.owned = std::move(body);
    s.body = s.owned;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::string> fingerprints;  // section 2 bodies in order
    std::uint32_t segID;
    bool withPin;
    bool mismatch;
  };
  // Each mismatch case changes one of the three numbers from the agreeing fingerprint (4, 100,
  // 0xABCD), so each comparison is tested by itself. A short body is passed over, but a full one
  // that disagrees decides even when a matching one follows.
  const Case cases[] = {
      {"no section", {}, 4, true, false},
      {"agrees", {Fingerprint(4, 100, 0xABCD)}, 4, true, false},
      {"other id", {Fingerprint(5, 100, 0xABCD)}, 4, true, true},
      {"other length", {Fingerprint(4, 101, 0xABCD)}, 4, true, true},
      {"other crc", {Fingerprint(4, 100, 0xABCE)}, 4, true, true},
      {"no pin", {Fingerprint(5, 1, 1)}, 4, false, false},
      {"short section skipped", {"short", Fingerprint(4, 100, 0xABCD)}, 4, true, false},
      {"first full section decides", {Fingerprint(4, 9, 9), Fingerprint(4, 100, 0xABCD)}, 4, true,
       true},
  };
  for (const Case& c : cases) {
    std::vector<segTrailerSection> secs;
    secs.reserve(c.fingerprints.size() + 1);
    // A section of another kind comes first; at 20 bytes it is long enough for a fingerprint, so
    // it has to be skipped by its id.
    secs.push_back(sec(kSecDictReplica, std::string(20, 'r')));
    for (const auto& b : c.fingerprints) secs.push_back(sec(kSecDictFingerprint, b));
    // Adding the sections to the vector moved their strings, so body is set again from owned once
    // each section is in its final place.
    for (auto& s : secs) s.body = s.owned;
    EXPECT_EQ(checkSegFingerprint(secs, c.segID, c.withPin ? &pin : nullptr), c.mismatch) << c.name;
  }
}

TEST(DictReplica, UsableReplicas) {
  const std::string d = testing::TrainTestDict(1);
  const std::string seven = *stampDictID(d, 7);
  // Overwrites the id field at offset 4 with a plain 5, which does not count as a stamp. Such a
  // dictionary is accepted for another id, here 8.
  std::string unstamped = d;
  StoreU32(unstamped.data() + 4, 5);
  std::string badMagic = seven;
  // One flipped bit in the first byte breaks the magic while the stamp for 7 stays right.
  badMagic[0] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t id;
    bool usable;
  };
  // Seven bytes are too few for magic and id together. Twelve bytes do hold both, with the right
  // id, and are still refused because the rest of the dictionary is absent.
  const Case cases[] = {
      {"stamped for it", seven, 7, true},
      {"stamped for another", seven, 8, false},
      {"unstamped", unstamped, 8, true},
      {"bad magic", badMagic, 7, false},
      {"too short", seven.substr(0, 7), 7, false},
      {"not a dictionary", seven.substr(0, 12), 7, false},
  };
  for (const Case& c : cases) EXPECT_EQ(usableDictReplica(c.bytes, c.id), c.usable) << c.name;
}

TEST(DictReplica, CountShardDirsStopsAtTheFirstGap) {
  TempDir dir;
  // Entry 2 exists as a plain file, so the count ends at 2 and directory 3 is not reached.
  for (const char* n : {"0", "1", "3"}) fsys::create_directories(dir / n);
  WriteTestFile(dir / "2", "a file, not a shard");
  EXPECT_EQ(countShardDirs(base::PosixFs(), dir.path()), 2);
  EXPECT_EQ(countShardDirs(base::PosixFs(), dir / "none"), 0);
}

TEST(DictReplica, SweepFindsTheFirstUsableReplicaOfEachWantedID) {
  TempDir dir;
  base::Fs& fs = base::PosixFs();
  const std::string d2 = *stampDictID(testing::TrainTestDict(2), 2);
  const std::string d3 = *stampDictID(testing::TrainTestDict(3), 3);
  // The segments are zero-filled files of 64 KiB; this test uses them solely as carriers for
  // replicas.
  auto segment = [&](const std::string& path) {
    WriteTestFile(path, std::string(64 << 10, '\0'));
  };
  segment(dir / "0/seg-1.d0.dat");
  segment(dir / "0/seg-2.d0.dat");
  segment(dir / "1/seg-1.d0.dat");
  WriteTestFile(dir / "1/notes.txt", "not a segment");
  // A replica of 2 that stands for another id comes first and is passed over.
  ASSERT_TRUE(addDictReplica(fs, dir / "0/seg-1.d0.dat", 0, 2, d3));
  ASSERT_TRUE(addDictReplica(fs, dir / "0/seg-2.d0.dat", 0, 2, d2));
  ASSERT_TRUE(addDictReplica(fs, dir / "1/seg-1.d0.dat", 0, 3, d3));
  // Id 9 has no replica anywhere and is absent from the result instead of being an error. For 2
  // the first segment carries bytes stamped 3, so the second segment supplies it.
  auto found = sweepDictReplicas(fs, dir.path(), 2, {2, 3, 9});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[2].dict, d2);
  EXPECT_EQ(found[2].from, dir / "0/seg-2.d0.dat");
  EXPECT_EQ(found[3].from, dir / "1/seg-1.d0.dat");
  EXPECT_TRUE(sweepDictReplicas(fs, dir.path(), 2, {}).empty());
  // With one shard the sweep stays in directory 0, while the replica of 3 lies in 1.
  EXPECT_TRUE(sweepDictReplicas(fs, dir.path(), 1, {3}).empty());

  // Restoring writes the file, installs and pins it and reports where it came from.
  dictReg reg(fs, IdentityCodec());
  // The directory does not exist yet; loading succeeds with nothing in it and still sets where
  // restored files go.
  ASSERT_TRUE(reg.loadDicts(dir / "dicts"));
  std::vector<DictFault> faults;
  // Of the three ids only 3 is restored: 0 is the base codec without a dictionary, and 9 has no
  // replica.
  EXPECT_EQ(restoreDictsFromSegments(fs, dir.path(), 2, reg, {0, 3, 9},
                                     [&](const DictFault& f) { faults.push_back(f); }),
            1);
  ASSERT_NE(reg.codecFor(3), nullptr);
  ASSERT_NE(reg.pinFor(3), nullptr);
  EXPECT_EQ(reg.pinFor(3)->dict, d3);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].Kind, DictFaultKind::kMissing);
  EXPECT_TRUE(faults[0].Repaired);
  // From names the segment, which gives the fault the "restored from the copy" wording and not the
  // "rewritten" one.
  EXPECT_EQ(faults[0].From, dir / "1/seg-1.d0.dat");
  EXPECT_EQ(faults[0].Path, dir / "dicts/3.zst");
}

TEST(DictReplica, VerifyFilesRestoresAndPreserves) {
  TempDir dir;
  base::Fs& fs = base::PosixFs();
  dictReg reg(fs, IdentityCodec());
  ASSERT_TRUE(reg.loadDicts(dir / "dicts"));
  auto r = reg.registerDict(testing::TrainTestDict(3));
  ASSERT_TRUE(r) << r.error().message();
  // The first dictionary registered in an empty registry gets id 1, hence the name.
  const std::string p = dir / "dicts/1.zst";
  // This reference keeps the original size and CRC at hand after the registry has exchanged its
  // pin.
  const DictPinPtr first = reg.pinFor(1);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(reg.verifyFiles().empty());

  // Removed: written back from memory and pinned anew.
  fsys::remove(p);
  auto faults = reg.verifyFiles();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].ID, 1u);
  EXPECT_EQ(faults[0].Kind, DictFaultKind::kMissing);
  EXPECT_TRUE(faults[0].Repaired);
  EXPECT_NE(faults[0].Error().find("had been removed and was rewritten"), std::string::npos);
  // Another pin object proves that the restored file was pinned again; the empty pass that follows
  // depends on its new inode.
  EXPECT_NE(reg.pinFor(1), first);
  EXPECT_TRUE(fileHasCRC(fs, p, first->size, first->crc));
  EXPECT_TRUE(reg.verifyFiles().empty());

  // Replaced: the pinned bytes go to the backup once; the next pass finds them.
  WriteTestFile(dir / "other", testing::TrainTestDict(4));
  // The rename brings other content and another inode. The inode is compared first, so the kind is
  // kReplaced.
  fsys::rename(dir / "other", p);
  faults = reg.verifyFiles();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].Kind, DictFaultKind::kReplaced);
  const std::string backup = dir / fmt::format("dicts/backup/1-{:08x}.zst", first->crc);
  EXPECT_EQ(faults[0].Preserved, backup);
  EXPECT_TRUE(fileHasCRC(fs, backup, first->size, first->crc));
  // The path still holds the foreign file, so the fault returns, but the copy is found and no
  // second one is written.
  faults = reg.verifyFiles();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].Preserved, backup);
  // One entry also shows that a backup gets no check file: its name is not of the form "<id>.zst".
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir / "dicts/backup"), {}), 1);
  // The registry keeps the dictionary it loaded.
  EXPECT_EQ(reg.codecFor(1), r->codec);

  // Pruning drops the pin; closing drops them all.
  (void)reg.prune([](std::uint32_t, const Codec*) { return false; });
  EXPECT_EQ(reg.pinFor(1), nullptr);
  reg.closePins();
  // Without pins there is nothing to compare, whatever lies in the directory.
  EXPECT_TRUE(reg.verifyFiles().empty());
}

}  // namespace
}  // namespace rovel::collections
