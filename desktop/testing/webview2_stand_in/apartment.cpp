/*
 * Reports the calling thread's COM apartment kind by name, marking the two single-threaded kinds;
 * a failed query, as on a thread where COM isn't initialized, counts as none.
 */
#include "apartment.h"

#include <objbase.h>
#include <windows.h>

namespace tv::desktop::testing::stand_in {

Apartment callingApartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (FAILED(CoGetApartmentType(&type, &qualifier))) return {"none", false};
  switch (type) {
    case APTTYPE_STA:
      return {"sta", true};
    case APTTYPE_MAINSTA:
      return {"mainsta", true};
    case APTTYPE_MTA:
      return {"mta", false};
    case APTTYPE_NA:
      return {"na", false};
    default:
      return {"none", false};
  }
}

}  // namespace tv::desktop::testing::stand_in
