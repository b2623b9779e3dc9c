// The bindings' tests' table of exports and calls (call_table.cpp).
#pragma once

#include <string>

namespace zk::bindings {

// As JSON, for the Python binding's tests: {"axis_header": N, "exports": [{"library",
// "name", "returns", "params"}], "calls": [{"library", "name", "args", "frame"}]}, each
// argument a list (one number, or a record's members) and the frame its bytes.
std::string calls_json();

// As C#, the static class ZorvaneKelmir.Tests.CallTable, for the .NET binding's tests.
std::string calls_csharp();

}  // namespace zk::bindings
