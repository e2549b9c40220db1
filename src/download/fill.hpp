#pragma once
// The fill stage of the block download: hands every block of a pass on to the line, its
// bytes read in place, taken from another archive or fetched (see Filler in fill.cpp).

#include <cstdint>
#include <memory>

#include "download/held.hpp"
#include "download/line.hpp"
#include "download/pass.hpp"

namespace kv::download {

class Filler;

// Owns the fill stage of one pass; run() on the fill thread. It outlives that thread:
// its connections end only when it goes.
class FillStage {
 public:
  FillStage(const Job& job, BlockLine& line, const Held& held, Resume resume);
  ~FillStage();
  FillStage(const FillStage&) = delete;
  FillStage& operator=(const FillStage&) = delete;
  void run();

 private:
  std::unique_ptr<Filler> filler_;
};

}  // namespace kv::download
