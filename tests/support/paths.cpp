/*
 * Joins a build-configured directory, a slash and the name into a test path.
 */
#include "support/paths.h"

namespace orvane_test {

std::string DataPath(const std::string& name) { return std::string(ORVANE_TEST_DATA_DIR) + "/" + name; }

std::string BinaryPath(const std::string& name) { return std::string(ORVANE_BINARY_DIR) + "/" + name; }

}  // namespace orvane_test
