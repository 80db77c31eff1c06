/*
 * Holds the process's single latest origin record, and checks whether a record still matches given
 * figures by comparing them field by field.
 */
#include "settings/values_origin.h"

namespace orvane {

ValuesOrigin& LatestValuesOrigin() {
    static ValuesOrigin origin;
    return origin;
}

bool DescribesValues(const ValuesOrigin& origin, const VatReturnValues& values) {
    const VatReturnValues& v = origin.values;
    if (!origin.valid || v.Source != values.Source || v.Date != values.Date ||
        v.StartDate != values.StartDate || v.EndDate != values.EndDate)
        return false;
    // Only slots 1 to 14 are compared; slot 0 is skipped.
    for (int slot = 1; slot < 15; ++slot)
        if (v.Value[slot] != values.Value[slot]) return false;
    return true;
}

}  // namespace orvane
