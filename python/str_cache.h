// Python strs for the texts a decode returns, made once and handed out again.
// Module layer (the CPython bindings of _tessarik).
//
// Most values of a decode recur from VIN to VIN: archive texts ("Gasoline",
// a make's name) and the few error texts composed from the same codes.
// Decoding their UTF-8 into a new str for every dict was a large share of the
// time the batch functions hold the interpreter lock, so the str of each
// recent text is kept and handed out again. A text that lives, unchanged,
// for the rest of the process (the archive's, which never moves) is found by
// its address; any other by its content (a hit compares every byte), so
// what the text's memory held before never matters. The caches are
// process-wide, bounded and touched only under the interpreter lock.
#pragma once

#include <string_view>

#include "pyutil.h"

namespace tessarik::py {

// The str of a text that is likely to recur.
Ref recurring_str(std::string_view s);

// The interned str of a dict key that is one of the process archive's
// element names. It is found by the name's address, so `s` must stay where
// it is, unchanged, for the rest of the process, as the archive's texts do.
Ref recurring_key(std::string_view s);

// The str of a text that stays where it is, unchanged, for the rest of the
// process (a borrowed Text), found by its address.
Ref lasting_str(std::string_view s);

}  // namespace tessarik::py
