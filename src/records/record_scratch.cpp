// Creates the records layer's part of a thread's Scratch. Records layer.
#include "records/record_scratch.h"

namespace tessarik {

RecordScratch& Scratch::records() { return part(records_); }

}  // namespace tessarik
