/* SPDX-License-Identifier: MIT */
// Test support: a store cut short after its journal became durable, so that
// the journal is left beside a torn mirror for whoever comes next.
#pragma once

#include "support/sim_root.h"

namespace lensunit::testing {

struct CutShortStore {
    Bytes before;  // the mirror before the store
    Bytes after;   // the mirror the store meant to leave
};

// On an initialised, formatted 2048-byte image of bus 2: stores a parameter
// block of 0x5A bytes and a 10-byte DPC block at 1700 while no file may grow
// past 1600 bytes.  The journal is written whole, the header and parameter
// block reach the mirror, the block does not.
CutShortStore cut_short_store(const SimRoot &root);

// An earlier build's cut-short store, on the same image: a complete journal
// of format 2 ("LUEJRNL2": records without the bytes they overwrite), written
// in that build's byte layout for the mirror as it is now, and the mirror
// written up to the parameter block only.  Whole, or cut short by 7 bytes
// with the mirror then left as before.
CutShortStore format2_cut_short(const SimRoot &root, bool whole = true);

inline std::string journal_of(const SimRoot &root) { return root.mirror_path(2) + ".journal"; }

}  // namespace lensunit::testing
