// How the reply of a period download becomes period records: the reply's array is walked with
// the field table of its kind. The downloads (Interface::GetObligations, GetLiabilities,
// GetPayments) read their replies through this; it needs no connection.
#pragma once

#include <vector>

#include "hmrc/json_scan.h"
#include "settings/settings.h"

namespace orvane {

enum class PeriodReplyKind { Obligations, Liabilities, Payments };

// Reads the records of the kind's array ("obligations", "liabilities", "payments") into out,
// each field logged as the download logs it; nothing enters the period history. The result
// says whether the array key occurred and how many records were read. reply must be
// zero-terminated; it is written into (see JsonRecordScanner).
JsonRecordScan ReadPeriodReply(char* reply, PeriodReplyKind kind, std::vector<VatPeriod>& out);

}  // namespace orvane
