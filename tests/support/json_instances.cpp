// The JSON value types and writers that common_headers.hpp declares for the
// test code, compiled here once.
#include "support/common_headers.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
