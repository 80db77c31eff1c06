// Where the figures of the return being prepared came from, in more detail than the Source code
// the settings file keeps: the file and the cell of each box, and what looked doubtful while
// they were read. Kept in memory only, for the review before a submission; it describes the
// figures it was made for and no others, so figures changed since (typed, viewed, imported
// again) are never described by an older import.
#pragma once

#include <string>
#include <vector>

#include "settings/settings.h"

namespace orvane {

struct ValuesOrigin {
    VatReturnValues values;  // the figures described
    bool valid = false;
    std::string file;       // the imported file ("" for the command line)
    std::string cells[10];  // box n: "C2 = 2,450.00" (cell and its text); "" when not read
    std::vector<std::string> doubts;  // what a person would doubt about the reading
};

// The origin of the process's latest import or command-line load.
ValuesOrigin& LatestValuesOrigin();

// True when origin was made for exactly these figures (source, load day, period and boxes;
// the sent date may have changed since).
bool DescribesValues(const ValuesOrigin& origin, const VatReturnValues& values);

}  // namespace orvane
