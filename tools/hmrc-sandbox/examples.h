// HMRC's own example replies, compiled in from examples/*.json.
#pragma once

#include <string_view>

namespace sandbox {

// The text of examples/<name> (for example "obligations.get.200.example-1.json"),
// or an empty view when there is no such file.
std::string_view FindExample(std::string_view name);

}  // namespace sandbox
