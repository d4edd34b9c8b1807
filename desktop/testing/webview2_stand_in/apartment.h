// The calling thread's COM apartment. The runtime's creation calls work
// only in a single-threaded apartment and fail with RPC_E_CHANGED_MODE
// elsewhere; it is asked at each call, as a thread may become an STA later.
#pragma once

namespace tv::desktop::testing::stand_in {

struct Apartment {
  const char* name;  // "sta", "mainsta", "mta", "na" or "none"
  bool singleThreaded;
};

Apartment callingApartment();

}  // namespace tv::desktop::testing::stand_in
