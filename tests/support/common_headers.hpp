// The headers nearly every test file includes, compiled once per build tree
// for all test code (korvel_test_code in cmake/Korvel.cmake) and put before
// each test file: the standard library, GoogleTest, fmt and the JSON library.
// Only headers that change with the machine, never with the project, belong
// here: a change to one of them compiles all test code again.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// The two JSON value types and their writers are compiled once, in
// json_instances.cpp, instead of again in every test file that builds, reads
// or dumps a document (they were a fifth of the machine code of the tests).
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
