// In-place GRF updates against misbehaving mirrors: a stalling mirror is
// benched and the next one delivers, a cancel stops at once, and a piece no
// mirror delivers ends the step with the last mirror's error.
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "records/gate_state.hpp"
#include "support/faulty_server.hpp"
#include "support/gate_fixture.hpp"
#include "base/util.hpp"
#include "artifacts/v2_run.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultyServer;
using test::GateDir;
using test::get_file;
using test::pattern_bytes;
using test::put_file;

// Runs update_grf against real local servers and a temporary gate directory, then checks the file
// on disk, the returned status and the shared JobProgress. GrfCase supplies an old file, the new
// file and a step whose digests match the new one, so just the header and the tail separate the
// two. Each test puts its starting file in the gate before the call, and up_mirrors fixes the
// order in which servers are asked. Servers must outlive the update, since the mirrors hold no
// more than their addresses.
constexpr std::uint64_t kGrfSeg = 32 * 1024;

struct GrfCase {
  // 98404 bytes: segments 0 to 2 are full and 100 bytes spill into segment 3. That partial segment
  // cannot be kept, so the tail starts at 3 * 32768 = 98304 rather than at the old end of file.
  std::string old_bytes = pattern_bytes(kGrfSeg * 3 + 100, 61);
  std::string new_bytes;
  GrfStep step;
  ManifestV2 manifest;

  GrfCase() {
    new_bytes = old_bytes;
    // Same length in and out, so nothing after the header shifts and segments 1 and 2 keep their
    // old digests. Segment 0 matches its new digest once the header bytes are written.
    new_bytes.replace(0, 8, "NEWHEAD!");
    new_bytes += pattern_bytes(kGrfSeg / 2, 62);  // four segments: one tail piece
    step.artifact = "data.grf";
    step.to = "2";
    step.sha256 = sha256_hex(new_bytes);
    // Digests are taken over the new bytes, header included. The file is 114788 bytes long, so the
    // last of the four segments is short: 16484 bytes.
    for (std::uint64_t off = 0; off < new_bytes.size(); off += kGrfSeg) {
      step.segments.push_back(sha256_hex(std::string_view(new_bytes).substr(off, kGrfSeg)));
    }
    // Must spell the same eight bytes as the replace above, otherwise segment 0 and the whole-file
    // digest cannot match after the header is written.
    step.header_hex = "4e45574845414421";  // "NEWHEAD!"
    step.size = new_bytes.size();
    manifest.schema = 2;
    manifest.product = "client";
    manifest.segment_size = kGrfSeg;
  }
};

MirrorSet up_mirrors(const std::vector<const FaultyServer*>& servers) {
  std::vector<std::string> bases;
  for (const FaultyServer* s : servers) bases.push_back(s->base());
  MirrorSet mirrors = make_mirrors(bases);
  for (std::size_t i = 0; i < mirrors.size(); ++i) {
    mirrors[i]->up.store(true);
    mirrors[i]->latency_ms.store(10 * (i + 1));  // asked in set order
  }
  return mirrors;
}

// The idle timeout is longer than the widest speed window, so a server that keeps trickling bytes
// is given up for its speed and not for silence.
Timings quick_floor() {
  Timings t;
  t.speed_window_min = std::chrono::milliseconds(1000);
  t.speed_window_max = std::chrono::milliseconds(4000);
  t.read_idle_timeout = std::chrono::milliseconds(10000);
  return t;
}

// The slow server comes first in the set and so has the lower latency, which makes the update meet
// the stall before it reaches the good one.
TEST(V2GrfTest, StallingMirrorIsBenchedAndTheNextDelivers) {
  GrfCase c;
  GateDir gate;
  put_file(gate / "data.grf", c.old_bytes);
  FaultyServer slow(Fault::Dribble), good;
  slow.set_dribble_rate(200);
  slow.put("/client/payload/data.grf", c.new_bytes);
  good.put("/client/payload/data.grf", c.new_bytes);
  const MirrorSet mirrors = up_mirrors({&slow, &good});
  auto progress = std::make_shared<JobProgress>();
  Installed installed;

  const Status st = update_grf(c.step, gate.path(), c.manifest, mirrors, transfer_client(quick_floor()), progress,
                               installed);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(get_file(gate / "data.grf"), c.new_bytes);
  EXPECT_EQ(progress->stalls.load(), 1u);
  // rfind with position 0 matches at the start of the text alone, so this is a prefix check and
  // whatever follows the file name may vary.
  EXPECT_EQ(progress->last_stall().rfind(fmt::format("127.0.0.1:{} benched 60s: data.grf", slow.port()), 0), 0u)
      << progress->last_stall();
  EXPECT_TRUE(mirrors[0]->benched());
  EXPECT_EQ(mirrors[0]->failures.load(), 1u);
  // Only the tail piece from segment 3 on travels.
  EXPECT_EQ(good.ranges(), (std::vector<std::string>{fmt::format("bytes={}-{}", 3 * kGrfSeg, c.new_bytes.size() - 1)}));
  // Read back from the gate directory, not from the installed object passed in, so this proves the
  // new version was saved to disk.
  EXPECT_TRUE(is_installed(load_installed_root(gate.path()), "data.grf", "2"));
  EXPECT_FALSE(progress->extracting.load());
  EXPECT_TRUE(progress->active().empty());
}

TEST(V2GrfTest, CancelStopsAtTheFirstMirror) {
  GrfCase c;
  GateDir gate;
  put_file(gate / "data.grf", c.old_bytes);
  FaultyServer first, second;
  first.put("/client/payload/data.grf", c.new_bytes);
  second.put("/client/payload/data.grf", c.new_bytes);
  const MirrorSet mirrors = up_mirrors({&first, &second});
  auto progress = std::make_shared<JobProgress>();
  // Set before the call, so the outcome does not depend on timing.
  progress->cancel.store(true);
  Installed installed;

  const Status st = update_grf(c.step, gate.path(), c.manifest, mirrors, transfer_client(), progress, installed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_cancelled());
  EXPECT_EQ(second.requests(), 0u);
  // A cancel is not held against a mirror and does not move the step on to the next one.
  EXPECT_EQ(mirrors[1]->failures.load(), 0u);
  EXPECT_EQ(get_file(gate / "data.grf"), c.old_bytes);  // header untouched
}

// The two mirrors fail in different ways, so the message shows whose error survives: the 503 comes
// first and the hash mismatch of the second mirror replaces it.
TEST(V2GrfTest, PieceNoMirrorDeliversEndsWithTheLastError) {
  GrfCase c;
  GateDir gate;
  put_file(gate / "data.grf", c.old_bytes);
  FaultyServer broken(Fault::Status503), corrupt(Fault::CorruptBytes);
  broken.put("/client/payload/data.grf", c.new_bytes);
  corrupt.put("/client/payload/data.grf", c.new_bytes);
  auto progress = std::make_shared<JobProgress>();
  Installed installed;

  const Status st = update_grf(c.step, gate.path(), c.manifest, up_mirrors({&broken, &corrupt}), transfer_client(),
                               progress, installed);
  ASSERT_FALSE(st);
  // Segments are counted from 0, so segment 3 is the fourth and last one, the only piece that is
  // fetched.
  EXPECT_EQ(st.error().display(), "integrity: data.grf segment 3: hash/size mismatch");
  EXPECT_TRUE(installed.artifacts.empty());
  EXPECT_TRUE(fs::exists(gate / "data.grf"));  // kept for the next tail step

  // The file left by the first call still lacks its tail, so a piece is needed and an empty mirror
  // set gets an error of its own.
  const Status none = update_grf(c.step, gate.path(), c.manifest, {}, transfer_client(), progress, installed);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no mirror reachable");
}

TEST(V2GrfTest, FileLongerThanTheNewSizeFetchesNothingAndFailsTheCheck) {
  GrfCase c;
  GateDir gate;
  // At least as many segments as the new file: no piece is asked for.
  put_file(gate / "data.grf", c.new_bytes + std::string(4 * kGrfSeg - c.new_bytes.size(), 'z'));
  auto progress = std::make_shared<JobProgress>();
  Installed installed;
  // No mirrors are passed, yet the error is Integrity and not "no mirror reachable": the 131072
  // bytes on disk already fill four segments, so the step goes straight to the final check.
  const Status longer = update_grf(c.step, gate.path(), c.manifest, {}, transfer_client(), progress, installed);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().kind(), ErrorKind::Integrity) << longer.error().display();
  // Unlike a failed fetch, a failed final check removes the file. With no file there, the next
  // plan fetches the GRF whole instead of trying another tail step.
  EXPECT_FALSE(fs::exists(gate / "data.grf"));
  EXPECT_FALSE(progress->extracting.load());
}

// A GRF that is a hard link or a link to a file elsewhere is brought up to
// date as a copy of its own under its name: the other file keeps its bytes.
TEST(V2GrfTest, ALinkedGrfIsUpdatedAsACopyOfItsOwn) {
  struct Case {
    std::string name;
    bool hard;
  };
  for (const Case& k : std::vector<Case>{{"hard link", true}, {"link", false}}) {
    SCOPED_TRACE(k.name);
    GrfCase c;
    GateDir gate;
    GateDir outside;
    put_file(outside / "keep.grf", c.old_bytes);
    if (k.hard) {
      // A hard link works only within one file system, so both temporary directories have to be on
      // the same one.
      fs::create_hard_link(outside / "keep.grf", gate / "data.grf");
    } else {
      fs::create_symlink(outside / "keep.grf", gate / "data.grf");
    }
    FaultyServer good;
    good.put("/client/payload/data.grf", c.new_bytes);
    const MirrorSet mirrors = up_mirrors({&good});
    auto progress = std::make_shared<JobProgress>();
    Installed installed;

    const Status st = update_grf(c.step, gate.path(), c.manifest, mirrors, transfer_client(quick_floor()), progress,
                                 installed);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(sha256_hex(get_file(outside / "keep.grf")), sha256_hex(c.old_bytes));
    // Back to 1 from 2 in the hard link case: the name in the gate no longer shares the outside
    // file's data.
    EXPECT_EQ(fs::hard_link_count(outside / "keep.grf"), 1u);
    EXPECT_FALSE(fs::is_symlink(gate / "data.grf"));
    EXPECT_EQ(sha256_hex(get_file(gate / "data.grf")), c.step.sha256);
    // Still only the tail piece travels: the copy kept the bytes it had.
    EXPECT_EQ(good.ranges(),
              (std::vector<std::string>{fmt::format("bytes={}-{}", 3 * kGrfSeg, c.new_bytes.size() - 1)}));
    // The working copy must have taken the final name, with nothing left beside it.
    EXPECT_FALSE(fs::exists(gate / "data.grf.qxpart"));
  }
}

}  // namespace
}  // namespace qx
