// Where the tests find their data files and the binaries the build made.
#pragma once
#include <string>

namespace orvane_test {

// tests/data/<name> in the source tree.
std::string DataPath(const std::string& name);

// <build>/<name>, for example "tools/hmrc-sandbox/hmrc-sandbox".
std::string BinaryPath(const std::string& name);

}  // namespace orvane_test
