// Flattening a 1 MB penalties reply with JsonFlattener, side by side with parsing the same text
// into a document with nlohmann::json. Target: the flattener at least 3 times as fast.
//
// The flattener writes terminators into its text, so each of its iterations first copies the
// reply into a working buffer; that copy is counted in its time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hmrc/json_scan.h"

namespace {

// Records shaped like those of HMRC's penalties reply.
constexpr char kLateSubmission[] =
    R"({"penaltyNumber": "%05d", "penaltyOrder": "5", "penaltyCategory": "threshold", )"
    R"("penaltyStatus": "active", "penaltyCreationDate": "2024-02-08", )"
    R"("penaltyExpiryDate": "2026-03-01", "communicationsDate": "2024-02-11", )"
    R"("lateSubmissions": [{"lateSubmissionID": "1054700", "taxReturnStatus": "Fulfilled", )"
    R"("taxPeriodStartDate": "2023-10-01", "taxPeriodEndDate": "2023-12-31", )"
    R"("taxPeriodDueDate": "2024-02-07", "returnReceiptDate": "2024-02-15"}], )"
    R"("appealInformation": [{"appealStatus": "appeal-upheld", "appealLevel": "statutory-review"}], )"
    R"("chargeReference": "XS198765432109", "chargeAmount": 200, )"
    R"("chargeOutstandingAmount": 200, "chargeDueDate": "2024-02-28"})";

// Appended as it stands, unlike kLateSubmission, which is a printf format whose %05d takes the
// record number.
constexpr char kLatePayment[] =
    R"({"principalChargeReference": "XV123451234512", "penaltyCategory": "LPP1", )"
    R"("penaltyStatus": "posted", "penaltyAmountAccruing": 0, "penaltyAmountPosted": 400, )"
    R"("penaltyAmountPaid": 0, "penaltyAmountOutstanding": 400, )"
    R"("latePaymentPenalty1LowerRateCalculationAmount": 10000, )"
    R"("latePaymentPenalty1LowerRatePercentage": 2, "penaltyChargeCreationDate": "2024-06-06", )"
    R"("communicationsDate": "2024-06-09", "penaltyChargeReference": "XP123456789012", )"
    R"("penaltyChargeDueDate": "2024-07-06", "principalChargeDocNumber": "10023852", )"
    R"("principalChargeBillingFrom": "2024-01-01", "principalChargeBillingTo": "2024-03-31", )"
    R"("timeToPay": [{"timeToPayStartDate": "2024-07-06", "timeToPayEndDate": "2024-12-31"}]})";

// A penalties document of at least 1 MB.
std::string PenaltiesDocument() {
    // kSize is 1,048,576 bytes. The first loop stops once the text passes half of it, the second
    // once it passes the whole. Each part therefore ends just past its mark, and the document ends
    // slightly over 1 MB.
    constexpr std::size_t kSize = 1 << 20;
    std::string doc =
        R"({"totalisations": {"lateSubmissionPenaltyTotalValue": 400, )"
        R"("penalisedPrincipalTotal": 10000, "latePaymentPenaltyPostedTotal": 425.21, )"
        R"("latePaymentPenaltyEstimateTotal": 30.68}, "lateSubmissionPenalty": {"summary": )"
        R"({"activePenaltyPoints": 4, "inactivePenaltyPoints": 1, "regimeThreshold": 4}, )"
        R"("details": [)";
    char record[1024];
    int n = 0;
    // n counts records from 1. The ", " goes only before the second and later records, so the
    // array has no leading comma.
    while (doc.size() < kSize / 2) {
        std::snprintf(record, sizeof record, kLateSubmission, ++n);
        if (n > 1) doc += ", ";
        doc += record;
    }
    doc += R"(]}, "latePaymentPenalty": {"details": [)";
    bool first = true;
    while (doc.size() < kSize) {
        if (!first) doc += ", ";
        doc += kLatePayment;
        first = false;
    }
    // Closes the details array, the latePaymentPenalty object and the top-level object, so
    // nlohmann parses complete JSON.
    doc += "]}}";
    return doc;
}

// Built once on first use and shared by both benchmarks, outside their timed loops.
const std::string& Document() {
    static const std::string doc = PenaltiesDocument();
    return doc;
}

void BM_JsonFlattener(benchmark::State& state) {
    const std::string& doc = Document();
    // Sized for the text plus its null terminator and allocated once. Each iteration copies size()
    // + 1 bytes, so the flattener always starts from unmodified, terminated text.
    std::vector<char> work(doc.size() + 1);
    std::size_t entries = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), doc.c_str(), doc.size() + 1);
        std::int64_t levels = 0;
        // The lambda runs for each entry, and the return value is the entry count. Summing Level
        // and passing the sum to DoNotOptimize keeps the per-entry work from being dropped.
        entries = orvane::JsonFlattener(
            work.data(), [&levels](const orvane::JsonFlatEntry& entry) { levels += entry.Level; });
        benchmark::DoNotOptimize(levels);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    // The count from the last iteration; every iteration flattens the same text.
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_JsonFlattener)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& doc = Document();
    std::size_t members = 0;
    for (auto _ : state) {
        nlohmann::json parsed = nlohmann::json::parse(doc);
        // The top-level object has three members: totalisations, lateSubmissionPenalty and
        // latePaymentPenalty. The counter shows the parse reached all of them.
        members = parsed.size();
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["members"] = static_cast<double>(members);
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
