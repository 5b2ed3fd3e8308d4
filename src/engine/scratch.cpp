// The per-thread decoding scratch and its archive check. Engine layer.
#include "engine/scratch.h"

namespace tessarik {

Scratch& Scratch::of_this_thread() {
  thread_local Scratch scratch;
  return scratch;
}

Scratch& Scratch::of(const Db& db) {
  Scratch& scratch = of_this_thread();
  if (scratch.archive_ != db.serial()) {
    // Nothing is borrowed here: a decode takes its scratch before it
    // borrows any cache, and one thread decodes one VIN at a time.
    scratch.matcher_.reset();
    scratch.errors_.reset();
    scratch.conversions_.reset();
    scratch.archive_ = db.serial();
  }
  return scratch;
}

}  // namespace tessarik
