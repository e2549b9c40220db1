#pragma once
// What the partial file holds of an earlier attempt, from where a pass begins. Blocks
// are written as soon as they verify, in any order when several connections fetch at
// once, so an attempt that ended leaves a stretch of blocks in order, then whole blocks
// with holes between them, all within what the line holds in flight past the first
// hole. The stretch in order is read in place and verified by the check stage as
// always; the blocks past it are verified here, before the pass, so that the runs of
// blocks to fetch can leave out exactly the ones that are whole.
//
// Where the file system tells no holes apart (SEEK_DATA may call the whole file data),
// or a block in the stretch does not verify, the stretch ends at the first block that
// fails the check stage, and the next pass verifies the blocks past it here. Nothing
// read in place is ever taken unverified.

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "download/pass.hpp"

namespace kv::download {

class Held {
 public:
  // Looks at the partial file `length` bytes long for the pass from `resume`, and cuts
  // off what lies past the reach of blocks an attempt may have left there.
  static Result<Held> survey(const Job& job, const Resume& resume, std::uint64_t length);

  // Whether block `i` is to be read in place: in the stretch in order from where the
  // pass begins, or past it and verified whole.
  bool in_place(std::size_t i) const { return i < stretch_end_ || kept(i); }

 private:
  bool kept(std::size_t i) const {
    return i >= stretch_end_ && i - stretch_end_ < kept_.size() && kept_[i - stretch_end_];
  }

  std::size_t stretch_end_ = 0;  // block index
  std::vector<bool> kept_;       // from stretch_end_ on
};

}  // namespace kv::download
