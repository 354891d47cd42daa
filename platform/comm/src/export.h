/* SPDX-License-Identifier: MIT */
// The library is built with hidden visibility; only the bus calls and the
// simulator controls are exported.
#pragma once

#define LENSUNIT_COMM_EXPORT __attribute__((visibility("default")))
